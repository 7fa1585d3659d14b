/*
 * Builds header lists from Headers and compares the strings reached through the curl links with
 * the exact lines expected, in order. A table covers the filtering and closing lines, with one
 * list reused throughout; a second test uses enough text to show up links left pointing into a
 * moved buffer.
 */
#include "platform/http/curl_header_list.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <string>
#include <vector>

namespace pontrel::platform::http {
namespace {

// Follows next from get() to the null that ends the chain, as curl would. The text is copied out
// because the next Build() or Clear() reuses the buffer behind it.
std::vector<std::string> Lines(CurlHeaderList& list) {
  std::vector<std::string> out;
  for (curl_slist* l = list.get(); l != nullptr; l = l->next) out.emplace_back(l->data);
  return out;
}

TEST(CurlHeaderList, WritesTheLinesCurlSends) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::string> want;
  };
  // Build writes each name as Headers stores it, so wanting "Accept" for a field added as "accept"
  // also relies on Headers' spelling of known names.
  const Case cases[] = {
      {"none", {}, {"Expect:", "Accept:", "Content-Type:"}},
      {"caller's accept and type kept",
       {{"Content-Type", "application/json"}, {"accept", "*/*"}, {"Authorization", "Bearer k"}},
       {"Content-Type: application/json", "Accept: */*", "Authorization: Bearer k", "Expect:"}},
      {"framing fields left to curl",
       {{"Content-Length", "12"}, {"transfer-encoding", "chunked"}, {"Connection", "close"},
        {"Expect", "100-continue"}, {"X-A", "1"}},
       {"X-A: 1", "Expect:", "Accept:", "Content-Type:"}},
      {"empty value sent empty", {{"X-Empty", ""}}, {"X-Empty;", "Expect:", "Accept:", "Content-Type:"}},
      {"line breaks refused",
       {{"X-Bad", "a\r\nX-Injected: 1"}, {"X-Lf", "a\nb"}, {"X-Ok", "fine"}},
       {"X-Ok: fine", "Expect:", "Accept:", "Content-Type:"}},
      {"repeated fields in order",
       {{"X-A", "1"}, {"X-B", "2"}, {"X-A", "3"}},
       {"X-A: 1", "X-B: 2", "X-A: 3", "Expect:", "Accept:", "Content-Type:"}},
  };
  CurlHeaderList list;  // one list for every case: each Build starts afresh
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h;
    for (const auto& [name, value] : c.fields) h.Add(name, value);
    list.Build(h);
    EXPECT_EQ(Lines(list), c.want);
  }
  // After Clear() there is no head at all, whereas a Build of no fields still gives the three
  // closing lines.
  list.Clear();
  EXPECT_EQ(list.get(), nullptr);
}

TEST(CurlHeaderList, KeepsManyLongFieldsIntact) {
  // Enough text that a buffer growing while lines are written would move
  // and leave the first links pointing at freed bytes.
  Headers h;
  std::vector<std::string> want;
  for (int i = 0; i < 200; ++i) {
    // Lengths run from 100 to 299 and the letter changes with each field, so a link to the wrong
    // line cannot match.
    std::string value(100 + i, static_cast<char>('a' + i % 26));
    h.Add("X-Field-" + std::to_string(i), value);
    want.push_back("X-Field-" + std::to_string(i) + ": " + value);
  }
  want.insert(want.end(), {"Expect:", "Accept:", "Content-Type:"});
  CurlHeaderList list;
  list.Build(h);
  EXPECT_EQ(Lines(list), want);
}

}  // namespace
}  // namespace pontrel::platform::http
