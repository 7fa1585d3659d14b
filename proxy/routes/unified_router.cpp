/*
 * Takes the LLM's slug out of the "model" member of a JSON body and passes the request on under
 * that LLM's own route, with the body rebuilt around the bare model. The handler matches method
 * and path, then RewriteRequest yields either a finished Rewrite or a Refusal; the request is
 * changed only after success, so a refused one never reaches the next handler. Listing the models
 * is a separate path that matches the app's LLM ids against a snapshot of the loaded LLMs and
 * answers by itself.
 */
#include "proxy/routes/unified_router.h"

#include <algorithm>
#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <set>
#include <unordered_set>
#include <vector>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "proxy/core/context.h"
#include "proxy/routes/openai_routes.h"
#include "proxy/openai/openai_wire.h"
#include "proxy/core/state.h"

namespace pontrel::proxy::routes {
using namespace pontrel::proxy::core;
using namespace pontrel::proxy::openai;
namespace {

namespace http = platform::http;
namespace json = platform::json;
using platform::text::Sprintf;

bool IsUnifiedRouteSlug(std::string_view slug) {
  // all_of is true for an empty range, so the empty slug needs its own refusal.
  if (slug.empty()) return false;
  return std::all_of(slug.begin(), slug.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads JSON text that the parser has already accepted, so it only needs
// to find where things end; it still never reads past the text.
class RawScanner {
 public:
  explicit RawScanner(std::string_view text) : text_(text) {}

  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }
  // On a mismatch the space is consumed but the character stays, so the caller can try another
  // one, as RawMembers does with '}' and then a key.
  bool Take(char c) {
    SkipSpace();
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool Peek(char c) {
    SkipSpace();
    return pos_ < text_.size() && text_[pos_] == c;
  }
  // A string with its quotes.
  std::optional<std::string_view> String() {
    SkipSpace();
    const size_t start = pos_;
    if (!SkipString()) return std::nullopt;
    return text_.substr(start, pos_ - start);
  }
  // A whole value: scalar, string, object or array.
  std::optional<std::string_view> Value() {
    SkipSpace();
    const size_t start = pos_;
    if (pos_ >= text_.size()) return std::nullopt;
    if (text_[pos_] == '"') {
      if (!SkipString()) return std::nullopt;
    } else if (text_[pos_] == '{' || text_[pos_] == '[') {
      // Braces and brackets share one counter, since the parser has already checked that they pair
      // up. For [1,{"b":"}"}] it goes 1, 2, 1, 0, and the scan stops just after the last bracket.
      int depth = 0;
      while (pos_ < text_.size()) {
        const char c = text_[pos_];
        // Strings are skipped whole, so a bracket inside one does not change the depth.
        if (c == '"') {
          if (!SkipString()) return std::nullopt;
          continue;
        }
        ++pos_;
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) break;
      }
      if (depth != 0) return std::nullopt;
    } else {
      // A scalar has no end mark of its own: in {"n":4} the 4 ends at the brace, which stays
      // unread for the caller.
      while (pos_ < text_.size() && !IsSpace(text_[pos_]) && text_[pos_] != ',' &&
             text_[pos_] != '}' && text_[pos_] != ']') {
        ++pos_;
      }
    }
    // Nothing was consumed, as when a comma stands where a value should be.
    if (pos_ == start) return std::nullopt;
    return text_.substr(start, pos_ - start);
  }

 private:
  bool SkipString() {
    if (pos_ >= text_.size() || text_[pos_] != '"') return false;
    for (++pos_; pos_ < text_.size(); ++pos_) {
      if (text_[pos_] == '\\') {
        ++pos_;
      } else if (text_[pos_] == '"') {
        ++pos_;
        return true;
      }
    }
    return false;
  }

  std::string_view text_;
  // Offset of the next unread byte; it only moves forward.
  size_t pos_ = 0;
};

// The members of an object text by decoded key, sorted by key in byte
// order; a key that comes again replaces the earlier value. The values
// are views into `text`.
Result<std::map<std::string, std::string_view>> RawMembers(std::string_view text) {
  std::map<std::string, std::string_view> members;
  RawScanner scan(text);
  if (!scan.Take('{')) return Fail("not an object");
  // The loop below demands at least one member, so {} has to be answered first.
  if (scan.Take('}')) return members;
  do {
    std::optional<std::string_view> raw_key = scan.String();
    if (!raw_key || !scan.Take(':')) return Fail("malformed member");
    std::optional<std::string_view> value = scan.Value();
    if (!value) return Fail("malformed member value");
    std::string key;
    if (raw_key->find('\\') == std::string_view::npos) {
      key = std::string(raw_key->substr(1, raw_key->size() - 2));
    } else {
      Result<boost::json::value> decoded = json::Parse(*raw_key);
      if (!decoded || !decoded->is_string()) return Fail("malformed member name");
      key = std::string(decoded->get_string());
    }
    members.insert_or_assign(std::move(key), *value);
  } while (scan.Take(','));
  // Text after the closing brace is not looked at here; the parser has already judged it.
  if (!scan.Take('}')) return Fail("malformed object");
  return members;
}

// The refusals of the router, answered once by the handler.
struct Refusal {
  int status;
  std::string message;
  std::optional<Error> cause;
};

struct Rewrite {
  std::string route_slug;
  std::string body;
};

std::string FormatMessage(std::string_view name) {
  return Sprintf(
      "model '%s' must be in '<vendor>/<model>' format (e.g. 'openai/gpt-4o'); the vendor "
      "prefix is the LLM route slug configured on this gateway",
      name);
}

// The parsed tree only decides whether the body is a JSON object. The output is built from views
// into `body`, so numbers such as 2.50 keep their spelling, and `body` must stay unchanged until
// the function returns.
std::expected<Rewrite, Refusal> RewriteRequest(std::string_view body) {
  // Checked before parsing, so an oversized body costs no parse. A body of exactly the limit
  // passes.
  if (body.size() > kUnifiedRouterMaxBodyBytes) {
    return std::unexpected(Refusal{
        413, Sprintf("request body exceeds the %d byte limit", kUnifiedRouterMaxBodyBytes), {}});
  }
  constexpr std::string_view kNotAnObject =
      "invalid request body: expected an OpenAI-format JSON object";
  Result<boost::json::value> parsed = json::Parse(body);
  if (!parsed) return std::unexpected(Refusal{400, std::string(kNotAnObject), parsed.error()});
  if (!parsed->is_object()) {
    return std::unexpected(Refusal{
        400, std::string(kNotAnObject),
        Error(Sprintf("cannot unmarshal %s into value of type object", json::KindName(*parsed)))});
  }
  Result<std::map<std::string, std::string_view>> members = RawMembers(body);
  // The parser has accepted the text by now, so a failure here is answered with 500 and not as the
  // client's 400.
  if (!members) {
    return std::unexpected(Refusal{500, "failed to rewrite request body", members.error()});
  }

  std::string name;
  // A missing "model" leaves the name empty, which the split below refuses with the format
  // message.
  if (auto it = members->find("model"); it != members->end()) {
    Result<boost::json::value> model = json::Parse(it->second);
    if (!model || !model->is_string()) {
      return std::unexpected(Refusal{400, "invalid request body: 'model' must be a string", {}});
    }
    name = std::string(model->get_string());
  }
  Result<UnifiedModel> unified = ParseUnifiedModel(name);
  // The slug becomes a segment of the new path, so its characters are checked too:
  // "open.ai/gpt-4o" splits well but is refused for the dot.
  if (!unified || !IsUnifiedRouteSlug(unified->route_slug)) {
    return std::unexpected(Refusal{400, FormatMessage(name), {}});
  }

  // The map holds views, so this string has to live until the loop below has written it out.
  const std::string quoted_model = json::Quote(unified->model);
  (*members)["model"] = quoted_model;
  std::string out;
  out.reserve(body.size() + 16);
  out += '{';
  bool first = true;
  for (const auto& [key, value] : *members) {
    if (!first) out += ',';
    first = false;
    json::AppendString(out, key);
    out += ':';
    json::AppendCompact(out, value);
  }
  out += '}';
  return Rewrite{std::move(unified->route_slug), std::move(out)};
}

// The model list's records.
struct UnifiedModelInfo {
  std::string id;
  std::string object;
  std::string owned_by;
};
BOOST_DESCRIBE_STRUCT(UnifiedModelInfo, (), (id, object, owned_by))

struct UnifiedModelList {
  std::string object;
  std::vector<UnifiedModelInfo> data;
};
BOOST_DESCRIBE_STRUCT(UnifiedModelList, (), (object, data))

}  // namespace

Result<UnifiedModel> ParseUnifiedModel(std::string_view name) {
  const size_t slash = name.find('/');
  // npos must be tested first, because npos + 1 wraps to 0. For "openai/" the slash is at 6 and
  // the size is 7, so 7 >= 7 refuses the empty model.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= name.size()) {
    return Fail(Sprintf("model '%s' is not in '<vendor>/<model>' format", name));
  }
  return UnifiedModel{std::string(name.substr(0, slash)), std::string(name.substr(slash + 1))};
}

http::Handler NewUnifiedRouterHandler(http::Handler next, std::string_view base_path) {
  const std::string base = NormalizeUnifiedRouterBasePath(base_path);
  // The coroutine reads its captures from this closure, so the handler must outlive the requests
  // it is serving.
  return [next = std::move(next), chat_path = base + "/chat/completions",
          completion_path = base + "/completions"](
             http::Request& r, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    const bool is_chat = r.path == chat_path;
    if (r.method != "POST" || (!is_chat && r.path != completion_path)) {
      co_await next(r, w);
      co_return;
    }
    std::expected<Rewrite, Refusal> rewrite = RewriteRequest(r.body);
    if (!rewrite) {
      RespondWithOAIError(w, rewrite.error().status, rewrite.error().message,
                    rewrite.error().cause ? &*rewrite.error().cause : nullptr);
      co_return;
    }
    r.path = "/ai/" + rewrite->route_slug + (is_chat ? "/v1/chat/completions" : "/v1/completions");
    // Path and target must name the same route, so the target is rebuilt from the new path and the
    // query is put back.
    r.target = http::EscapePath(r.path);
    if (!r.raw_query.empty()) r.target += "?" + r.raw_query;
    r.body = std::move(rewrite->body);
    // The length has changed with the body: {"model":"o/m"} is 15 bytes and {"model":"m"} is 13.
    r.headers.Set("Content-Length", std::to_string(r.body.size()));
    co_await next(r, w);
  };
}

boost::asio::awaitable<Next> HandleUnifiedListModels(State& state, RequestContext& rc,
                                                     http::Request&, http::ResponseWriter& w) {
  const models::App* app = rc.app.get();
  if (app == nullptr) {
    RespondWithOAIError(w, 401, "authentication required", nullptr, true);
    co_return Next::kAnswered;
  }
  // Only ids are taken from the app; slug, vendor and models come from the loaded LLMs. A linked
  // LLM that is not loaded is therefore left out.
  std::unordered_set<uint64_t> allowed;
  for (const models::LLM& llm : app->llms) allowed.insert(llm.id);

  UnifiedModelList list{.object = "list", .data = {}};
  // Holding the snapshot keeps its LLMs alive while `seen` has views into their strings.
  std::shared_ptr<const State::Maps> maps = state.Snapshot();
  for (const auto& [slug, loaded] : maps->llms) {
    if (!allowed.contains(loaded->llm.id)) continue;
    std::set<std::string_view> seen;
    auto add = [&](const std::string& model) {
      if (model.empty() || !seen.insert(model).second) return;
      list.data.push_back(UnifiedModelInfo{
          .id = slug + "/" + model, .object = "model", .owned_by = loaded->llm.vendor});
    };
    for (const std::string& model : loaded->llm.allowed_models) add(model);
    // Comes last and is dropped if already listed; with no allowed models it is the one entry of
    // the LLM.
    add(loaded->llm.default_model);
  }
  // Sorting the full ids makes the order independent of how the maps and the allowed lists are
  // ordered.
  std::sort(list.data.begin(), list.data.end(),
            [](const UnifiedModelInfo& a, const UnifiedModelInfo& b) { return a.id < b.id; });

  std::string body = json::ToJson(list);
  body += '\n';
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body);
  co_return Next::kAnswered;
}

}  // namespace pontrel::proxy::routes
