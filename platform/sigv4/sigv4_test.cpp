/*
 * Checks signing against published AWS examples and against hand-written canonical forms. The
 * published signatures hold only for the fixed keys and time declared at the top, so changing
 * either breaks them all. Tests build their own Headers because Sign() writes into the object it
 * is given. Some compare only the final signature, while others compare the texts leading up to
 * it, which shows at what stage a difference first appears.
 */
#include "platform/sigv4/sigv4.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/encoding/hex.h"

namespace pontrel::platform::sigv4 {
namespace {

using namespace std::chrono_literals;

// 2015-08-30T12:36:00Z, the date of the published test suite.
std::chrono::system_clock::time_point SuiteTime() {
  // system_clock counts from the Unix epoch in UTC, so the result does not depend on the local
  // time zone.
  return std::chrono::system_clock::time_point(1440938160s);
}

// The empty session token keeps X-Amz-Security-Token out of the requests; with one, the signed
// header lists and signatures below would differ.
const Credentials kSuiteKeys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};

// The headers field holds only what the caller adds. Host and X-Amz-Date are supplied by Sign(),
// yet they do appear in signed_headers.
struct SuiteCase {
  std::string name;
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string signed_headers;
  std::string signature;
};

TEST(SigV4, PublishedSuiteVectors) {
  // The query-order row passes Param2 before Param1, so its signature comes out right only if the
  // query is sorted.
  const SuiteCase cases[] = {
      {"get-vanilla", "GET", "https://example.amazonaws.com/", {}, "", "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla", "POST", "https://example.amazonaws.com/", {}, "", "host;x-amz-date",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"get-vanilla-query-order-key-case", "GET",
       "https://example.amazonaws.com/?Param2=value2&Param1=value1", {}, "", "host;x-amz-date",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-empty-query-key", "GET", "https://example.amazonaws.com/?Param1=value1", {},
       "", "host;x-amz-date", "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
      {"post-header-key-sort", "POST", "https://example.amazonaws.com/",
       {{"My-Header1", "value1"}}, "", "host;my-header1;x-amz-date",
       "c5410059b04c1ee005303aed430f6e6645f61f4dc9e1461ec8f8916fdf18852c"},
      {"post-x-www-form-urlencoded", "POST", "https://example.amazonaws.com/",
       {{"Content-Type", "application/x-www-form-urlencoded"}}, "Param1=value1",
       "content-type;host;x-amz-date",
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
  };
  for (const SuiteCase& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers headers;
    for (const auto& [k, v] : c.headers) headers.Add(k, v);
    // Needs a name of its own: SignInput keeps only a view, and it is used in a later statement
    // than the one that makes the hash.
    const std::string hash = PayloadHash(c.body);
    // The filter is left at its default, SignAllHeaders, which is what lets My-Header1 into the
    // signature.
    SignInput in{c.method, c.url, hash, "service", "us-east-1", SuiteTime()};
    auto sig = Sign(in, kSuiteKeys, headers);
    ASSERT_TRUE(sig.has_value()) << sig.error().message();
    EXPECT_EQ(sig->signed_headers, c.signed_headers);
    // A wrong signature says nothing about its cause, so a failure prints the canonical request to
    // compare by eye.
    EXPECT_EQ(sig->signature, c.signature) << sig->canonical_request;
    EXPECT_EQ(headers.Get("Authorization"),
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
              "SignedHeaders=" + c.signed_headers + ", Signature=" + c.signature);
    EXPECT_EQ(headers.Get("X-Amz-Date"), "20150830T123600Z");
  }
}

TEST(SigV4, GetVanillaIntermediateTexts) {
  http::Headers headers;
  const std::string hash = PayloadHash("");
  auto sig = Sign({"GET", "https://example.amazonaws.com/", hash, "service", "us-east-1",
                   SuiteTime()},
                  kSuiteKeys, headers);
  ASSERT_TRUE(sig.has_value());
  // The empty line after "/" is the empty query, and the one after the date ends the header block.
  // The last line is the SHA-256 of an empty body.
  EXPECT_EQ(sig->canonical_request,
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
            "host;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The last line is the hash of the canonical request above, so one changed byte there changes it
  // too.
  EXPECT_EQ(sig->string_to_sign,
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
}

// The GET ListUsers example of the IAM documentation.
TEST(SigV4, IamListUsersExample) {
  http::Headers headers;
  headers.Add("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  const std::string hash = PayloadHash("");
  auto sig = Sign({"GET", "https://iam.amazonaws.com/?Action=ListUsers&Version=2010-05-08", hash,
                   "iam", "us-east-1", SuiteTime()},
                  kSuiteKeys, headers);
  ASSERT_TRUE(sig.has_value());
  // The query is already sorted and in canonical encoding, so it comes through unchanged, and the
  // single space inside the content type is kept.
  EXPECT_EQ(sig->canonical_request,
            "GET\n/\nAction=ListUsers&Version=2010-05-08\n"
            "content-type:application/x-www-form-urlencoded; charset=utf-8\n"
            "host:iam.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
            "content-type;host;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sig->string_to_sign,
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/iam/aws4_request\n"
            "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
  // The key behind this signature is the one in the first row of DerivedSigningKeys: same secret,
  // date, region and service.
  EXPECT_EQ(sig->signature, "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

TEST(SigV4, DerivedSigningKeys) {
  struct Case {
    std::string date, region, service, want_hex;
  };
  // The rows differ only in the date, so a derivation that ignored it would fail one of them.
  const Case cases[] = {
      {"20150830", "us-east-1", "iam",
       "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9"},
      {"20120215", "us-east-1", "iam",
       "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    // SigningKey returns raw bytes, which have to be turned into hex before they can be compared.
    EXPECT_EQ(encoding::HexEncode(SigningKey(kSuiteKeys.secret_access_key, c.date, c.region,
                                             c.service)),
              c.want_hex);
  }
}

TEST(SigV4, WireFilterSignsOnlyHeadersThatSurviveHops) {
  http::Headers headers;
  headers.Add("Content-Type", "application/json");
  headers.Add("Connection", "keep-alive");
  headers.Add("X-Forwarded-For", "10.0.0.1");
  headers.Add("User-Agent", "pontrel");
  headers.Add("X-Amz-Target", "t");
  const std::string hash = PayloadHash("{}");
  // SignWireHeaders leaves out Connection and X-Forwarded-For. User-Agent would be left out under
  // either filter.
  SignInput in{"POST", "https://bedrock-runtime.us-east-1.amazonaws.com/model/m/converse", hash,
               "bedrock", "us-east-1", SuiteTime(), SignWireHeaders};
  auto sig = Sign(in, {"AK", "SK", "TOKEN"}, headers);
  ASSERT_TRUE(sig.has_value());
  // The headers hold no Host, so "host" here comes from the URL, added because the filter accepts
  // that name.
  EXPECT_EQ(sig->signed_headers,
            "content-type;host;x-amz-date;x-amz-security-token;x-amz-target");
  EXPECT_EQ(headers.Get("X-Amz-Security-Token"), "TOKEN");

  in.filter = SignAllHeaders;
  // The copy already carries the date, token and Authorization of the first signing, so the next
  // call tests signing the same headers again.
  http::Headers all = headers;
  // With an empty session token, Sign() has to delete the "TOKEN" value the copy brought along.
  auto sig_all = Sign(in, {"AK", "SK", ""}, all);
  ASSERT_TRUE(sig_all.has_value());
  // User-Agent and Authorization never take part; a stale token is dropped.
  EXPECT_EQ(sig_all->signed_headers,
            "connection;content-type;host;x-amz-date;x-amz-target;x-forwarded-for");
  EXPECT_FALSE(all.Has("X-Amz-Security-Token"));
}

TEST(SigV4, CanonicalFormsOfPathQueryAndHeaders) {
  struct Case {
    std::string name, url;
    std::vector<std::pair<std::string, std::string>> headers;
    // The prefix stops before x-amz-date, which sorts after the headers used here, so rows need
    // not repeat the date, the header list or the body hash.
    std::string want_prefix;  // method, path, query and header lines
  };
  // In the query row, '+' is decoded to a space and written as %20, %7e becomes a plain '~', and
  // the bare "c" gains its '='. In the last row, the given Host replaces the one in the URL.
  const Case cases[] = {
      {"wire path is encoded again", "https://h.example/model/a%3A0/converse", {},
       "GET\n/model/a%253A0/converse\n\nhost:h.example\n"},
      {"default port dropped", "https://h.example:443/", {}, "GET\n/\n\nhost:h.example\n"},
      {"other port kept", "http://127.0.0.1:8080/x", {}, "GET\n/x\n\nhost:127.0.0.1:8080\n"},
      {"query decoded and re-encoded", "https://h.example/?b=a+b&a=%7e&c", {},
       "GET\n/\na=~&b=a%20b&c=\nhost:h.example\n"},
      {"equal keys sorted by value", "https://h.example/?k=2&k=1", {},
       "GET\n/\nk=1&k=2\nhost:h.example\n"},
      {"values trimmed and folded, repeats joined",
       "https://h.example/",
       {{"My-Header1", "  a   b  c "}, {"my-header1", "d"}, {"Host", "other.example"}},
       "GET\n/\n\nhost:other.example\nmy-header1:a b c,d\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers headers;
    for (const auto& [k, v] : c.headers) headers.Add(k, v);
    // Passing the hash as a temporary works here because it lives until the end of the full
    // expression, which includes the Sign() call.
    auto sig = Sign({"GET", c.url, PayloadHash(""), "s", "r", SuiteTime()}, kSuiteKeys, headers);
    ASSERT_TRUE(sig.has_value());
    EXPECT_TRUE(sig->canonical_request.starts_with(c.want_prefix)) << sig->canonical_request;
  }
}

TEST(SigV4, RefusesBadInput) {
  http::Headers headers;
  // No "://" means no scheme can be split off.
  EXPECT_FALSE(Sign({"GET", "no-scheme/path", PayloadHash(""), "s", "r", SuiteTime()}, kSuiteKeys,
                    headers)
                   .has_value());
  // Has a scheme, but nothing stands between "//" and the path, so the host is empty.
  EXPECT_FALSE(Sign({"GET", "https:///path", PayloadHash(""), "s", "r", SuiteTime()}, kSuiteKeys,
                    headers)
                   .has_value());
  // The URL is fine; the empty access key ID alone causes the refusal.
  EXPECT_FALSE(Sign({"GET", "https://h/", PayloadHash(""), "s", "r", SuiteTime()}, {"", "x", ""},
                    headers)
                   .has_value());
  // The three calls share one Headers object, so this covers them all: a refused request must not
  // end up looking signed.
  EXPECT_FALSE(headers.Has("Authorization"));
}

}  // namespace
}  // namespace pontrel::platform::sigv4
