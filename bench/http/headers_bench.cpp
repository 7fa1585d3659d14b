// Per-request work on header lists and paths, each beside the way it was
// done before (the baseline, kept here) in the same run:
//   - the request header lines of a curl transfer: one curl_slist_append
//     per line and curl_slist_free_all at the end, against CurlHeaderList;
//   - CleanPath of a path that is already clean (nearly every request) and
//     of one that is not, against the segment-vector algorithm;
//   - the fields of an upstream answer taken into a fresh list, against a
//     list that grows as fields come (five regrowths on the way to a dozen);
//   - the hop-by-hop fields removed from that answer in one pass, against
//     one removal pass per name;
//   - a path escaped and unescaped with the plain runs between escapes
//     copied whole, against one byte appended at a time;
//   - the fields of a parsed request added to a list in place, against a
//     field built first and then moved in.

#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <string>
#include <vector>

#include "platform/http/curl_header_list.h"
#include "platform/http/headers.h"
#include "platform/http/path.h"
#include "platform/http/request.h"
#include "platform/http/reverse_proxy.h"

namespace pontrel::platform::http {
namespace {

// The fields the proxy sends upstream for a chat request.
Headers UpstreamHeaders() {
  Headers h;
  h.Add("Content-Type", "application/json");
  h.Add("Authorization", "Bearer sk-upstream-0123456789abcdef0123456789abcdef");
  h.Add("User-Agent", "wrk");
  h.Add("Accept", "*/*");
  h.Add("Accept-Encoding", "gzip");
  h.Add("X-Request-Id", "0b9b2c5e-7f0e-4d8a-9d0e-2a6f3f6b7c11");
  h.Add("X-Forwarded-For", "127.0.0.1");
  h.Add("Content-Length", "180");
  return h;
}

curl_slist* AppendEach(const Headers& headers) {
  curl_slist* list = nullptr;
  bool has_accept = false, has_content_type = false;
  std::string line;
  for (const HeaderField& f : headers) {
    if (HeaderNameEqual(f.name, "Content-Length") || HeaderNameEqual(f.name, "Transfer-Encoding") ||
        HeaderNameEqual(f.name, "Connection") || HeaderNameEqual(f.name, "Expect")) {
      continue;
    }
    if (f.value.find_first_of("\r\n") != std::string::npos) continue;
    if (HeaderNameEqual(f.name, "Accept")) has_accept = true;
    if (HeaderNameEqual(f.name, "Content-Type")) has_content_type = true;
    line.assign(f.name);
    if (f.value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += f.value;
    }
    list = curl_slist_append(list, line.c_str());
  }
  list = curl_slist_append(list, "Expect:");
  if (!has_accept) list = curl_slist_append(list, "Accept:");
  if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
  return list;
}

void BM_CurlHeadersBaselineSlistAppend(benchmark::State& state) {
  const Headers h = UpstreamHeaders();
  for (auto _ : state) {
    curl_slist* list = AppendEach(h);
    benchmark::DoNotOptimize(list);
    curl_slist_free_all(list);
  }
}
BENCHMARK(BM_CurlHeadersBaselineSlistAppend);

void BM_CurlHeadersOneBlock(benchmark::State& state) {
  const Headers h = UpstreamHeaders();
  for (auto _ : state) {
    // A list per transfer, as each transfer owns its own.
    CurlHeaderList list;
    list.Build(h);
    benchmark::DoNotOptimize(list.get());
  }
}
BENCHMARK(BM_CurlHeadersOneBlock);

std::string CleanBySegments(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

constexpr std::string_view kCleanPath = "/llm/rest/bench-upstream/v1/chat/completions";
constexpr std::string_view kDirtyPath = "/llm/rest//bench-upstream/./v1/chat/../chat/completions";

void BM_CleanPathBaselineSegments(benchmark::State& state) {
  const std::string_view path = state.range(0) == 0 ? kCleanPath : kDirtyPath;
  for (auto _ : state) benchmark::DoNotOptimize(CleanBySegments(path));
}
BENCHMARK(BM_CleanPathBaselineSegments)->ArgName("dirty")->Arg(0)->Arg(1);

void BM_CleanPath(benchmark::State& state) {
  const std::string_view path = state.range(0) == 0 ? kCleanPath : kDirtyPath;
  for (auto _ : state) benchmark::DoNotOptimize(CleanPath(path));
}
BENCHMARK(BM_CleanPath)->ArgName("dirty")->Arg(0)->Arg(1);

// The fields of an upstream's answer, as the relay copies them.
const std::vector<HeaderField>& AnswerFields() {
  static const std::vector<HeaderField> fields = {
      {"Server", "nginx/1.22.1"},
      {"Date", "Fri, 18 Dec 2026 04:30:00 GMT"},
      {"Content-Type", "application/json"},
      {"Content-Length", "773"},
      {"Connection", "keep-alive"},
      {"Openai-Organization", "org-bench"},
      {"Openai-Processing-Ms", "112"},
      {"Openai-Version", "2020-10-01"},
      {"X-Ratelimit-Limit-Requests", "10000"},
      {"X-Ratelimit-Remaining-Requests", "9999"},
      {"X-Request-Id", "req_0b9b2c5e7f0e4d8a9d0e2a6f3f6b7c11"},
      {"Cache-Control", "no-cache, must-revalidate"},
  };
  return fields;
}

void BM_AnswerFieldsBaselineGrowing(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<HeaderField> out;
    for (const HeaderField& f : AnswerFields()) out.push_back({f.name, f.value});
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AnswerFieldsBaselineGrowing);

void BM_AnswerFields(benchmark::State& state) {
  for (auto _ : state) {
    Headers out;
    for (const HeaderField& f : AnswerFields()) out.AddCanonical(f.name, f.value);
    benchmark::DoNotOptimize(out.size());
  }
}
BENCHMARK(BM_AnswerFields);

Headers AnswerHeaders() {
  Headers h;
  for (const HeaderField& f : AnswerFields()) h.AddCanonical(f.name, f.value);
  return h;
}

// The removal as it was: the names the Connection field lists, then the
// fixed hop-by-hop names, each in a pass of its own.
void RemovePerName(Headers& headers) {
  static constexpr std::string_view kHopByHop[] = {
      "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
      "Te",         "Trailer",          "Transfer-Encoding", "Upgrade"};
  std::vector<std::string> named;
  for (std::string_view value : headers.Values("Connection")) named.emplace_back(value);
  for (const std::string& n : named) headers.Del(n);
  for (std::string_view h : kHopByHop) headers.Del(h);
}

void BM_HopByHopBaselinePerName(benchmark::State& state) {
  const Headers answer = AnswerHeaders();
  for (auto _ : state) {
    Headers h = answer;
    RemovePerName(h);
    benchmark::DoNotOptimize(h.size());
  }
}
BENCHMARK(BM_HopByHopBaselinePerName);

void BM_HopByHopOnePass(benchmark::State& state) {
  const Headers answer = AnswerHeaders();
  for (auto _ : state) {
    Headers h = answer;
    RemoveHopByHopHeaders(h);
    benchmark::DoNotOptimize(h.size());
  }
}
BENCHMARK(BM_HopByHopOnePass);

// The copy both of the above make first, to take off their times.
void BM_HopByHopCopyOnly(benchmark::State& state) {
  const Headers answer = AnswerHeaders();
  for (auto _ : state) {
    Headers h = answer;
    benchmark::DoNotOptimize(h.size());
  }
}
BENCHMARK(BM_HopByHopCopyOnly);

bool PathByteKept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/' || c == '!' || c == '$' || c == '&' ||
         c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' ||
         c == '=' || c == ':' || c == '@';
}

std::string EscapeByteByByte(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (PathByteKept(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string UnescapeByteByByte(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    if (i + 2 >= path.size() || Hex(path[i + 1]) < 0 || Hex(path[i + 2]) < 0) return {};
    out += static_cast<char>(Hex(path[i + 1]) * 16 + Hex(path[i + 2]));
    i += 2;
  }
  return out;
}

void BM_PathEscapesBaselineByteByByte(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(EscapeByteByByte(kCleanPath));
    benchmark::DoNotOptimize(UnescapeByteByByte(kCleanPath));
  }
}
BENCHMARK(BM_PathEscapesBaselineByteByByte);

void BM_PathEscapes(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(EscapePath(kCleanPath));
    benchmark::DoNotOptimize(UnescapePath(kCleanPath));
  }
}
BENCHMARK(BM_PathEscapes);

// A chat request's fields as the server's parser hands them over.
constexpr std::pair<std::string_view, std::string_view> kRequestFields[] = {
    {"Host", "127.0.0.1:18100"},
    {"Authorization", "Bearer 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
    {"Content-Type", "application/json"},
    {"Content-Length", "183"},
    {"user-agent", "bench-client/1.0"},
    {"accept", "application/json"},
};

bool Canonical(std::string_view name) {
  bool upper = true;
  for (char c : name) {
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return false;
    upper = c == '-';
  }
  return true;
}

void BM_RequestFieldsBaselineMovedIn(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<HeaderField> out;
    out.reserve(Headers::kUsualFields);
    for (const auto& [name, value] : kRequestFields) {
      out.push_back({Canonical(name) ? std::string(name) : CanonicalHeaderKey(name),
                     std::string(value)});
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RequestFieldsBaselineMovedIn);

void BM_RequestFields(benchmark::State& state) {
  for (auto _ : state) {
    Headers out;
    for (const auto& [name, value] : kRequestFields) out.Add(name, value);
    benchmark::DoNotOptimize(out.size());
  }
}
BENCHMARK(BM_RequestFields);

}  // namespace
}  // namespace pontrel::platform::http
