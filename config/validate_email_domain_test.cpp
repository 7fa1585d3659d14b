#include "config/validate_email_domain.h"

#include <gtest/gtest.h>

namespace pontrel::config {
namespace {

TEST(ValidateEmailDomain, ChecksTheDomainAgainstTheList) {
  struct Case {
    std::string_view name;
    std::string email;
    std::vector<std::string> allowed;
    std::string_view want;  // empty: accepted
  };
  const Case cases[] = {
      {"no list accepts anything", "not@an@address", {}, ""},
      {"listed domain", "ann@example.com", {"example.com"}, ""},
      {"mixed case on both sides", "ann@Example.COM", {"EXAMPLE.com"}, ""},
      {"second entry", "ann@b.org", {"a.org", "b.org"}, ""},
      {"two at signs", "a@b@example.com", {"example.com"}, "invalid email address"},
      {"no at sign", "example.com", {"example.com"}, "invalid email address"},
      {"entry with trailing blank never matches", "ann@example.com", {"example.com "},
       "email domain 'example.com' is not permitted"},
      {"subdomain is not the domain", "ann@mail.example.com", {"example.com"},
       "email domain 'mail.example.com' is not permitted"},
      {"message names the lower-cased domain", "ann@Other.NET", {"example.com"},
       "email domain 'other.net' is not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status got = ValidateEmailDomain(c.email, c.allowed);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace pontrel::config
