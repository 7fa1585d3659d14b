/*
 * Tests the HTTP stream helpers: reading and writing server-sent events, scanning lines, decoding
 * compressed bodies and editing headers for a reverse proxy. The event tests send chunks through
 * ReadAll and compare the text that Describe makes of the result. The two splitting tests repeat
 * one input at every cut position, so a result that depends on chunk borders shows up with its
 * offset. The decoding and forwarding tests run tables of named cases.
 */
#include <gtest/gtest.h>

#include "platform/http/decompress.h"
#include "platform/http/line_scanner.h"
#include "platform/http/reverse_proxy.h"
#include "platform/http/sse.h"
#include "tests/fakes/compress.h"

namespace pontrel::platform::http {
namespace {

std::string Describe(const std::vector<SseEvent>& events) {
  std::string out;
  for (const SseEvent& e : events) {
    // A missing retry prints as "-", which keeps it apart from a retry of 0.
    out += "[" + e.event + "|" + e.data + "|" + e.id + "|" +
           (e.retry ? std::to_string(*e.retry) : "-") + "]";
  }
  return out;
}

std::vector<SseEvent> ReadAll(const std::vector<std::string_view>& chunks) {
  SseReader reader;
  std::vector<SseEvent> out;
  for (std::string_view c : chunks) {
    auto events = reader.Feed(c);
    EXPECT_TRUE(events);
    if (!events) return out;
    // Copied at once, because the span is only good until the next Feed. Finish is not called, so
    // an event left open by the last chunk would not appear in the result.
    out.insert(out.end(), events->begin(), events->end());
  }
  return out;
}

TEST(SseReader, SameEventsWhereverTheStreamIsCut) {
  // Mixes CRLF, LF and bare CR endings, so cuts also fall between a CR and its LF.
  constexpr std::string_view kStream =
      ": comment\r\n"
      "event: delta\r\n"
      "data: {\"a\":1}\r\n"
      "\r\n"
      "data:no space\n"
      "data:  two spaces\n"
      "id: 7\n"
      "retry: 1500\n"
      "\n"
      "data\r"
      "\r"
      "event: ignored without data\n"
      "\n"
      "data: [DONE]\n\n";
  // Only one space after the colon is removed, hence " two spaces". The bare "data" line gives the
  // empty third event. The event name without data produces nothing and does not carry over to
  // [DONE].
  const std::string want =
      "[delta|{\"a\":1}||-][|no space\n two spaces|7|1500][|||-][|[DONE]||-]";
  EXPECT_EQ(Describe(ReadAll({kStream})), want);
  // Both ends are included, so an empty first chunk and an empty second chunk are tried as well.
  for (size_t cut = 0; cut <= kStream.size(); ++cut) {
    EXPECT_EQ(Describe(ReadAll({kStream.substr(0, cut), kStream.substr(cut)})), want)
        << "cut " << cut;
  }
  // One byte at a time.
  std::vector<std::string_view> bytes;
  // Each CR is now the last byte of its chunk, so every CRLF goes through the skip_lf_ path.
  for (size_t i = 0; i < kStream.size(); ++i) bytes.push_back(kStream.substr(i, 1));
  EXPECT_EQ(Describe(ReadAll(bytes)), want);
}

TEST(SseReader, CapsAndUnterminatedEnd) {
  SseReader small(SseReaderOptions{.max_line_bytes = 16, .max_event_bytes = 24});
  // Exactly 16 bytes, which the cap still allows; they wait in partial_. The next chunk adds 17
  // more before its newline, and 33 is over the cap.
  EXPECT_TRUE(small.Feed("data: 0123456789"));
  EXPECT_FALSE(small.Feed("more than sixteen\n"));

  SseReader events(SseReaderOptions{.max_line_bytes = 64, .max_event_bytes = 20});
  EXPECT_TRUE(events.Feed("data: 0123456789\n"));
  // The first line stored 10 bytes and a newline, 11 in all; this one would bring the data to 22,
  // over the cap of 20.
  EXPECT_FALSE(events.Feed("data: 0123456789\n"));

  SseReader open;
  ASSERT_TRUE(open.Feed("data: last"));
  // The line has no newline yet, so Finish must first parse partial_ and then return the event. It
  // also resets the reader, so the second call below finds nothing.
  auto last = open.Finish();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->data, "last");
  EXPECT_FALSE(open.Finish());
}

TEST(SseWriter, FormatsWhatTheReaderReads) {
  std::string wire = FormatSseEvent("line one\nline two", "update", "9");
  EXPECT_EQ(wire, "event: update\nid: 9\ndata: line one\ndata: line two\n\n");
  EXPECT_EQ(Describe(ReadAll({wire})), "[update|line one\nline two|9|-]");
}

TEST(LineScanner, SplitsAnywhereAndCapsLines) {
  constexpr std::string_view kText = "{\"a\":1}\r\n\n{\"b\":2}\nlast";
  for (size_t cut = 0; cut <= kText.size(); ++cut) {
    LineScanner s;
    std::vector<std::string> lines;
    for (std::string_view part : {kText.substr(0, cut), kText.substr(cut)}) {
      auto got = s.Feed(part);
      ASSERT_TRUE(got);
      // Copied into strings, so the check does not depend on how long the scanner's views stay
      // valid.
      for (std::string_view l : *got) lines.emplace_back(l);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", "", "{\"b\":2}"})) << "cut " << cut;
    // Text without a line ending is never returned by Feed; only Finish gives it out.
    EXPECT_EQ(s.Finish(), "last");
  }
  // Eight bytes plus the newline pass, so the ending does not count. Nine bytes fail even before a
  // newline arrives.
  LineScanner capped(8);
  EXPECT_TRUE(capped.Feed("12345678\n"));
  auto too_long = capped.Feed("123456789");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "bufio.Scanner: token too long");
}

using tests::fakes::Brotli;
using tests::fakes::Gzip;

TEST(Decompress, DecodesAndCapsOutput) {
  const std::string plain(200'000, 'z');  // compresses to a few hundred bytes
  const std::string gz = Gzip(plain), br = Brotli(plain);
  struct Case {
    std::string_view name, encoding;
    std::string body;
    size_t cap;
    std::string_view want_error;  // empty: decodes to `plain`
  };
  // A cap equal to the decoded size must pass, so the limit is inclusive. It applies to identity
  // bodies too, where nothing is expanded. Cutting the compressed bytes in half must give an
  // error, not a shorter body.
  const Case cases[] = {
      {"gzip", "gzip", gz, plain.size(), ""},
      {"x-gzip any case", "X-GZIP", gz, plain.size(), ""},
      {"brotli", "br", br, plain.size(), ""},
      {"gzip bomb", "gzip", gz, 1000, "decompressed body exceeds 1000 bytes"},
      {"brotli bomb", "br", br, 1000, "decompressed body exceeds 1000 bytes"},
      {"gzip truncated", "gzip", gz.substr(0, gz.size() / 2), plain.size(), "gzip: unexpected EOF"},
      {"gzip garbage", "gzip", "not gzip at all", plain.size(), "gzip: invalid data"},
      {"brotli truncated", "br", br.substr(0, br.size() / 2), plain.size(), "brotli: unexpected EOF"},
      {"identity over cap", "identity", plain, 10, "decompressed body exceeds 10 bytes"},
      {"unknown coding", "compress", gz, plain.size(), "unsupported content encoding \"compress\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeContentEncoding(c.encoding, c.body, c.cap);
    if (c.want_error.empty()) {
      // The message is only evaluated when the assertion fails, so error() is not called on a
      // successful result.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, plain);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }
}

TEST(ReverseProxy, HopByHopForwardedForAndLength) {
  Headers h;
  // Connection also names X-Secret-Hop, so that field must go along with the fixed hop-by-hop
  // names. Authorization is meant for the final server and stays, unlike Proxy-Authorization.
  h.Add("Connection", "keep-alive, X-Secret-Hop");
  h.Add("X-Secret-Hop", "1");
  h.Add("Keep-Alive", "timeout=5");
  h.Add("Transfer-Encoding", "chunked");
  h.Add("Upgrade", "websocket");
  h.Add("Proxy-Authorization", "Basic x");
  h.Add("Te", "trailers");
  h.Add("Content-Type", "application/json");
  h.Add("Authorization", "Bearer keep");
  RemoveHopByHopHeaders(h);
  std::vector<std::string> left;
  for (const HeaderField& f : h) left.push_back(f.name);
  EXPECT_EQ(left, (std::vector<std::string>{"Content-Type", "Authorization"}));

  struct Case { std::string_view name, prior, remote, want; };
  // Only the address is recorded: the port goes, and so do the brackets around an IPv6 address. An
  // earlier list is kept and extended at its end.
  const Case cases[] = {{"first hop", "", "10.1.2.3:5555", "10.1.2.3"},
                        {"appends", "1.1.1.1, 2.2.2.2", "10.1.2.3:5555", "1.1.1.1, 2.2.2.2, 10.1.2.3"},
                        {"ipv6", "", "[::1]:80", "::1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headers x;
    if (!c.prior.empty()) x.Add("X-Forwarded-For", c.prior);
    AppendForwardedFor(x, c.remote);
    EXPECT_EQ(x.Get("X-Forwarded-For"), c.want);
  }

  // Names in any case, over several Connection fields; the order of what
  // stays is kept.
  Headers multi;
  multi.Add("X-A", "1");
  multi.Add("connection", "x-named-one");
  multi.Add("X-Named-One", "gone");
  multi.Add("X-B", "2");
  // The stray space, the empty item and the different case must not hide the name from the match.
  multi.Add("Connection", " X-NAMED-TWO ,, keep-alive");
  multi.Add("x-named-two", "gone");
  multi.Add("Proxy-Connection", "keep-alive");
  multi.Add("Trailer", "X-T");
  multi.Add("X-C", "3");
  RemoveHopByHopHeaders(multi);
  std::vector<std::string> kept;
  for (const HeaderField& f : multi) kept.push_back(f.name + "=" + f.value);
  EXPECT_EQ(kept, (std::vector<std::string>{"X-A=1", "X-B=2", "X-C=3"}));

  // Every hop-by-hop name goes in any case; names one letter off stay.
  Headers near;
  // The first nine are hop-by-hop names. The next nine have the same lengths with one letter
  // changed, so matching by length or prefix alone would fail. The value "1" names none of the
  // other fields, which leaves only the fixed names at work.
  for (std::string_view name :
       {"TE", "trailer", "UPGRADE", "cOnNeCtIoN", "keep-alive", "proxy-connection",
        "TRANSFER-ENCODING", "Proxy-Authenticate", "proxy-authorization", "Tf", "Trailor",
        "Upgradf", "Connectiom", "Keep-Alivf", "Proxy-Connectiom", "Transfer-Encodinh",
        "Proxy-Authenticatf", "Proxy-Authorizatiom", "Close"}) {
    near.Add(name, "1");
  }
  RemoveHopByHopHeaders(near);
  std::vector<std::string> stayed;
  for (const HeaderField& f : near) stayed.push_back(f.name);
  EXPECT_EQ(stayed, (std::vector<std::string>{"Tf", "Trailor", "Upgradf", "Connectiom",
                                              "Keep-Alivf", "Proxy-Connectiom",
                                              "Transfer-Encodinh", "Proxy-Authenticatf",
                                              "Proxy-Authorizatiom", "Close"}));

  Headers body;
  body.Add("Transfer-Encoding", "chunked");
  body.Add("Content-Length", "10");
  // Replaces the old length instead of adding a second one, and drops the chunked framing, which
  // would conflict with a fixed length.
  SetContentLength(body, 42);
  EXPECT_EQ(body.Get("Content-Length"), "42");
  EXPECT_FALSE(body.Has("Transfer-Encoding"));
}

}  // namespace
}  // namespace pontrel::platform::http
