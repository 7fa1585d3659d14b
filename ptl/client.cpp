/*
 * Carries requests to the gateway's API over libcurl and turns the answers into results or worded
 * failures. MakeRequest and GetWithQuery build a URL from the base URL and the endpoint with
 * BuildTarget, then hand it to Send, which runs Exchange and decodes the body with DecodeEnvelope.
 * GetMetrics bypasses the envelope and calls Exchange itself, with a size cap. The Client
 * constructor does curl's process-wide setup, so it comes before the first exchange. Between calls
 * a client keeps nothing but its options, as every exchange opens and closes its own curl handle.
 */
#include "ptl/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <utility>
#include <vector>

namespace pontrel::ptl {
namespace {

namespace json = boost::json;

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// Shared by Exchange and Collect for one transfer. The cap is inclusive: a body of exactly
// max_bytes still passes.
struct Transfer {
  std::string* body;
  size_t max_bytes;
  bool exceeded = false;
};

// curl's write callback, run for each received piece. Returning fewer bytes than were handed over
// makes curl abort with a write error. A piece that would cross the cap is dropped whole: with a
// cap of 16384 and 16000 bytes held, a piece of 500 would make 16500, so none of it is appended.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * n;
  if (transfer->body->size() + bytes > transfer->max_bytes) {
    transfer->exceeded = true;
    return 0;  // ends the transfer
  }
  transfer->body->append(data, bytes);
  return bytes;
}

// "GET" -> "Get", the way a failed request names its method.
std::string MethodWord(std::string_view method) {
  std::string word(method);
  for (size_t i = 1; i < word.size(); ++i) {
    if (word[i] >= 'A' && word[i] <= 'Z') word[i] = static_cast<char>(word[i] - 'A' + 'a');
  }
  return word;
}

// Why an exchange failed, as the transport says it; `received_status`
// tells a failure while reading the answer from one before it.
struct ExchangeFailure {
  std::string text;
  bool while_reading = false;
};

// Runs one transfer to its end. Going over max_bytes is not an ExchangeFailure: the answer comes
// back with its status and the part of the body kept so far, and `exceeded` tells the caller, who
// can then judge the status first.
std::expected<HttpAnswer, ExchangeFailure> Exchange(std::string_view method,
                                                    const std::string& url,
                                                    const std::string* body,
                                                    const std::vector<std::string>& headers,
                                                    long timeout_ms, size_t max_bytes,
                                                    bool* exceeded = nullptr) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected(ExchangeFailure{"cannot start a transfer"});
  HttpAnswer answer;
  Transfer transfer{&answer.body, max_bytes};
  char error_buffer[CURL_ERROR_SIZE] = {};
  // curl needs a terminated string, which a string_view does not promise.
  const std::string method_text(method);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  // CUSTOMREQUEST changes only the method word; without NOBODY curl would wait for a body that an
  // answer to HEAD does not carry.
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  // A write without a body still says so with a zero length.
  static const std::string kNoBody;
  if (body == nullptr && (method == "POST" || method == "PUT" || method == "PATCH")) body = &kNoBody;
  if (body != nullptr) {
    // curl keeps this pointer and makes no copy, so the body must live until the transfer ends;
    // kNoBody does, being static. The explicit size lets a body hold zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_slist* list = nullptr;
  for (const std::string& header : headers) list = curl_slist_append(list, header.c_str());
  // curl would add "Expect: 100-continue" to larger bodies and wait for it.
  list = curl_slist_append(list, "Expect:");
  // A header name with nothing after its colon makes curl leave that header out. The list is not
  // copied either, so it is freed only after the transfer.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  const CURLcode code = curl_easy_perform(curl);
  // Reads 0 when no response has arrived, which is what while_reading rests on below. The handle
  // must still be open, so this comes before the cleanup.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  if (exceeded != nullptr) *exceeded = transfer.exceeded;
  // Collect's refusal also ends the transfer with an error code; the second test lets that case
  // through as an answer.
  if (code != CURLE_OK && !transfer.exceeded) {
    // curl does not fill the buffer for every error, so the generic text for the code stands in
    // when it is empty.
    std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    return std::unexpected(ExchangeFailure{std::move(text), answer.status != 0});
  }
  return answer;
}

bool IsUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Escapes byte by byte, so "é" in UTF-8 becomes "%C3%A9". The cast to unsigned char matters: a
// negative char would index outside kHex.
void AppendEscaped(std::string& out, std::string_view s, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    if (IsUnreserved(c)) {
      out += c;
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
}

// The base URL with the endpoint joined onto its path, and its parsed form.
struct Target {
  std::string prefix;  // scheme and authority
  std::string path;
  // Points into the base URL string given to BuildTarget, so that string must outlive the Target.
  boost::urls::url_view base;
};

Result<Target> BuildTarget(const std::string& base_url, std::string_view endpoint) {
  auto parsed = boost::urls::parse_uri(base_url);
  if (!parsed) return Fail("invalid base URL: " + parsed.error().message());
  Target target{std::string(parsed->scheme()) + ":", {}, *parsed};
  if (parsed->has_authority()) target.prefix += "//" + std::string(parsed->encoded_authority());
  std::string joined(parsed->encoded_path());
  // The extra slash roots a base without a path, and CleanPath removes it where it doubles: "/gw/"
  // and "/api" join to "/gw///api" and come out as "/gw/api". With both parts empty the path stays
  // empty.
  if (!joined.empty() || !endpoint.empty()) {
    joined += '/';
    joined += endpoint;
  }
  target.path = CleanPath(joined);
  return target;
}

// An answer of JSON null is an empty envelope, while an empty body is a parse failure. Members not
// looked up here are ignored.
Result<APIResponse> DecodeEnvelope(const std::string& body) {
  boost::system::error_code ec;
  // Boost.JSON stops at a depth of 32 by default; answers carry stored
  // metadata and configs that may nest deeper.
  json::parse_options options;
  options.max_depth = 1000;
  json::value v = json::parse(body, ec, {}, options);
  if (ec) return Fail("failed to parse response: " + ec.message());
  APIResponse response;
  if (v.is_null()) return response;
  if (!v.is_object())
    return Fail(std::string("failed to parse response: cannot decode ") +
                json::to_string(v.kind()).data() + " into the answer envelope");
  json::object& o = v.get_object();
  for (const char* key : {"message", "error"}) {
    const json::value* member = o.if_contains(key);
    // A null member counts as absent, so the string stays empty and Send sees no error title.
    if (member == nullptr || member->is_null()) continue;
    if (!member->is_string())
      return Fail(std::string("failed to parse response: member \"") + key +
                  "\" is not a string");
    (key[0] == 'm' ? response.message : response.error) = member->get_string();
  }
  if (json::value* data = o.if_contains("data")) response.data = std::move(*data);
  if (const json::value* paging = o.if_contains("pagination"); paging != nullptr && !paging->is_null()) {
    if (!paging->is_object())
      return Fail("failed to parse response: member \"pagination\" is not an object");
    Pagination p;
    // The pointers lead into p, so the loop fills it in place; a member that is absent or null
    // leaves its 0.
    const std::pair<const char*, int64_t*> fields[] = {
        {"page", &p.page}, {"limit", &p.limit}, {"total", &p.total}, {"total_pages", &p.total_pages}};
    for (const auto& [key, field] : fields) {
      const json::value* member = paging->get_object().if_contains(key);
      if (member == nullptr || member->is_null()) continue;
      if (!member->is_number())
        return Fail(std::string("failed to parse response: pagination member \"") + key +
                    "\" is not a number");
      *field = member->to_number<int64_t>(ec);
      if (ec)
        return Fail(std::string("failed to parse response: pagination member \"") + key +
                    "\" is not a whole number");
    }
    response.pagination = p;
  }
  return response;
}

}  // namespace

// Dots are unreserved and would pass AppendEscaped unchanged, and CleanPath would then drop the
// segment or climb a level. "%2E%2E" is plain text to CleanPath and stays. Elsewhere "a/b" becomes
// "a%2Fb".
std::string EscapePathSegment(std::string_view s) {
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  std::string out;
  AppendEscaped(out, s, false);
  return out;
}

// Keeps a stack of segments and lets ".." pop one: "/a/./b/.." pushes a, skips ".", pushes b, pops
// it and gives "/a".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return {};
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == ".") {
      // dropped
    } else if (segment == "..") {
      // A ".." already on the stack cannot be cancelled by another, so "../.." keeps both. With
      // nothing to pop, a rooted path drops the "..", since nothing lies above the root: "/../a"
      // gives "/a".
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
      } else if (!rooted) {
        segments.push_back(segment);
      }
    } else {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out.append(segments[i]);
  }
  // Only an unrooted path can end up empty here, as "a/.." does.
  return out.empty() ? "." : out;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  // A function-local static is initialised once per process, so later clients skip the setup.
  static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)initialised;
}

namespace {

// `with_detail` decides whether the answer's message follows its error title in a failure text.
Result<APIResponse> Send(const ClientOptions& options, std::string_view method,
                         const std::string& url, const std::string* body, bool with_detail) {
  std::vector<std::string> headers = {"Content-Type: application/json"};
  if (!options.token.empty()) headers.push_back("Authorization: Bearer " + options.token);
  auto answer = Exchange(method, url, body, headers, options.timeout_ms, SIZE_MAX);
  if (!answer) {
    if (answer.error().while_reading) return Fail("failed to read response: " + answer.error().text);
    return Fail("request failed: " + MethodWord(method) + " \"" + url + "\": " + answer.error().text);
  }
  // Decoding comes before the status check, so a 404 with a plain-text body is reported as a parse
  // failure and its status is not named.
  auto response = DecodeEnvelope(answer->body);
  if (!response) return response;
  if (answer->status < 400) return response;
  const std::string status = std::to_string(answer->status);
  if (!response->error.empty() && !response->message.empty() && with_detail)
    return Fail("API error (" + status + "): " + response->error + " - " + response->message);
  if (!response->error.empty()) return Fail("API error (" + status + "): " + response->error);
  return Fail("HTTP error: " + status);
}

}  // namespace

Result<APIResponse> Client::MakeRequest(std::string_view method, std::string_view endpoint,
                                        const json::value* body) const {
  auto target = BuildTarget(options_.base_url, endpoint);
  if (!target) return std::unexpected(target.error());
  std::string url = target->prefix + target->path;
  if (target->base.has_query()) url += "?" + std::string(target->base.encoded_query());
  std::string encoded;
  // Must stay in this scope: Send passes a pointer to it down to curl.
  if (body != nullptr) encoded = json::serialize(*body);
  return Send(options_, method, url, body != nullptr ? &encoded : nullptr, true);
}

Result<APIResponse> Client::GetWithQuery(std::string_view endpoint,
                                         const std::map<std::string, std::string>& params) const {
  // This shortcut leaves the base query's text and order as they are, and its failures carry the
  // detail as well.
  if (params.empty()) return MakeRequest("GET", endpoint);
  auto target = BuildTarget(options_.base_url, endpoint);
  if (!target) return std::unexpected(target.error());
  // Values of one key keep their order: the base URL's first.
  std::map<std::string, std::vector<std::string>> query;
  // params() yields decoded text, so escaping it again below does not double the percent signs. A
  // base of "?z=1&app_id=0" with app_id=3 added becomes "app_id=0&app_id=3&z=1".
  for (const auto& param : target->base.params()) query[param.key].push_back(param.value);
  for (const auto& [key, value] : params) query[key].push_back(value);
  std::string encoded;
  for (const auto& [key, values] : query) {
    for (const std::string& value : values) {
      if (!encoded.empty()) encoded += '&';
      AppendEscaped(encoded, key, true);
      encoded += '=';
      AppendEscaped(encoded, value, true);
    }
  }
  return Send(options_, "GET", target->prefix + target->path + "?" + encoded, nullptr, false);
}

Result<std::string> Client::GetMetrics() const {
  const std::string url = options_.base_url + "/metrics";
  // Parsed only to reject a malformed URL early; the request uses the text as joined.
  if (auto parsed = boost::urls::parse_uri(url); !parsed)
    return Fail("failed to build metrics request: " + parsed.error().message());
  std::vector<std::string> headers = {"Authorization: Bearer " + options_.token};
  bool exceeded = false;
  auto answer = Exchange("GET", url, nullptr, headers, options_.timeout_ms,
                         options_.max_metrics_bytes, &exceeded);
  if (!answer) {
    if (answer.error().while_reading) return Fail("failed to read metrics: " + answer.error().text);
    return Fail("failed to get metrics: Get \"" + url + "\": " + answer.error().text);
  }
  if (answer->status == 401)
    return Fail(
        "metrics endpoint returned status 401: /metrics requires the token configured via "
        "METRICS_AUTH_TOKEN on the gateway");
  if (answer->status >= 400)
    return Fail("metrics endpoint returned status " + std::to_string(answer->status) +
                " (note: /metrics is not served unless METRICS_AUTH_TOKEN or "
                "METRICS_ALLOW_UNAUTHENTICATED=true is set)");
  // Checked after the status, so a 403 with an oversized body is reported as a 403.
  if (exceeded)
    return Fail("metrics body exceeds " + std::to_string(options_.max_metrics_bytes) + " bytes");
  return std::move(answer->body);
}

}  // namespace pontrel::ptl
