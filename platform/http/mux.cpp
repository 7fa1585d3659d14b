#include "platform/http/mux.h"

#include <cstring>

#include <re2/re2.h>

#include "platform/http/path.h"

namespace pontrel::platform::http {

MuxRoute::~MuxRoute() = default;

MuxRoute& MuxRoute::Methods(std::initializer_list<std::string_view> methods) {
  for (std::string_view m : methods) {
    std::string upper(m);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    methods_.push_back(std::move(upper));
  }
  return *this;
}

bool MuxRoute::MatchMethod(std::string_view method) const {
  if (methods_.empty()) return true;
  for (const std::string& m : methods_) {
    if (m == method) return true;
  }
  return false;
}

namespace internal {
namespace {

// Whether RE2 and the plain matcher take the same bytes in `path`. RE2 runs
// in UTF-8 mode: "." refuses '\n', and neither "." nor "[^/]" takes the bytes
// of a malformed sequence (while taking some that are not strictly UTF-8
// either); every other ASCII byte, NUL and the other controls included, both
// take. Paths are nearly always ASCII, so the rest is left to RE2.
bool IsPlainMatchablePath(std::string_view path) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighBits = 0x8080808080808080;
  constexpr uint64_t kNewlines = kOnes * '\n';
  // Eight bytes at a time: a byte >= 0x80 has its high bit set, and a '\n'
  // leaves a zero byte after the XOR, which the borrow test finds.
  auto word_fits = [&](size_t at) {
    uint64_t word;
    std::memcpy(&word, path.data() + at, sizeof word);
    const uint64_t x = word ^ kNewlines;
    return ((word | ((x - kOnes) & ~x)) & kHighBits) == 0;
  };
  if (path.size() < 8) {
    for (char c : path) {
      if (static_cast<unsigned char>(c) >= 0x80 || c == '\n') return false;
    }
    return true;
  }
  for (size_t at = 0; at + 8 < path.size(); at += 8) {
    if (!word_fits(at)) return false;
  }
  return word_fits(path.size() - 8);  // the last word may overlap the one before
}

bool IsAsciiText(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

PathTemplate::PathTemplate() = default;
PathTemplate::PathTemplate(PathTemplate&&) noexcept = default;
PathTemplate& PathTemplate::operator=(PathTemplate&&) noexcept = default;
PathTemplate::~PathTemplate() = default;

PathTemplate PathTemplate::Parse(std::string_view path_template) {
  PathTemplate t;
  t.template_ = std::string(path_template);
  std::string pattern;
  // The plain matcher's steps, kept only if the whole template turns out to
  // be within its reach.
  std::vector<PlainPiece> plain;
  bool plain_fits = true;
  auto add_literal = [&](std::string_view text) {
    if (text.empty()) return;
    if (!IsAsciiText(text)) plain_fits = false;
    plain.push_back({PlainPiece::Kind::kLiteral, std::string(text)});
  };
  size_t i = 0;
  bool has_vars = false;
  while (i < path_template.size()) {
    size_t open = path_template.find('{', i);
    size_t close_stray = path_template.find('}', i);
    if (close_stray != std::string_view::npos && (open == std::string_view::npos || close_stray < open)) {
      t.error_ = Fail("mux: unbalanced braces in \"" + t.template_ + "\"",
                      ErrorKind::kInvalidArgument);
      break;
    }
    if (open == std::string_view::npos) {
      pattern += RE2::QuoteMeta(re2::StringPiece(path_template.data() + i, path_template.size() - i));
      add_literal(path_template.substr(i));
      break;
    }
    pattern += RE2::QuoteMeta(re2::StringPiece(path_template.data() + i, open - i));
    add_literal(path_template.substr(i, open - i));
    size_t close = path_template.find('}', open);
    if (close == std::string_view::npos) {
      t.error_ = Fail("mux: unbalanced braces in \"" + t.template_ + "\"",
                      ErrorKind::kInvalidArgument);
      break;
    }
    std::string_view var = path_template.substr(open + 1, close - open - 1);
    std::string_view name = var;
    std::string_view var_pattern = "[^/]+";
    if (size_t colon = var.find(':'); colon != std::string_view::npos) {
      name = var.substr(0, colon);
      var_pattern = var.substr(colon + 1);
    }
    if (name.empty() || var_pattern.empty()) {
      t.error_ = Fail("mux: missing name or pattern in \"" + std::string(var) + "\"",
                      ErrorKind::kInvalidArgument);
      break;
    }
    // A segment ends exactly where the next '/' is only when what follows
    // it starts with '/'; before other text RE2 would backtrack into it.
    const bool at_end = close + 1 == path_template.size();
    if (var_pattern == "[^/]+" && (at_end || path_template[close + 1] == '/')) {
      plain.push_back({PlainPiece::Kind::kSegment, {}});
    } else if (var_pattern == ".*" && at_end) {
      plain.push_back({PlainPiece::Kind::kRest, {}});
    } else {
      plain_fits = false;
    }
    t.var_names_.emplace_back(name);
    pattern += "(";
    pattern += var_pattern;
    pattern += ")";
    has_vars = true;
    i = close + 1;
  }
  if (t.error_ && has_vars) {
    RE2::Options opts;
    opts.set_log_errors(false);
    t.regex_ = std::make_unique<RE2>(pattern, opts);
    if (!t.regex_->ok()) {
      t.error_ = Fail("mux: invalid pattern in \"" + t.template_ + "\": " + t.regex_->error(),
                      ErrorKind::kInvalidArgument);
    } else if (t.regex_->NumberOfCapturingGroups() != static_cast<int>(t.var_names_.size())) {
      t.error_ = Fail("mux: route " + t.template_ +
                          " contains capture groups in its regexp. Only non-capturing groups "
                          "are accepted: e.g. (?:pattern) instead of (pattern)",
                      ErrorKind::kInvalidArgument);
    }
  }
  if (t.error_ && has_vars && plain_fits && t.var_names_.size() <= kMaxPlainVars) {
    t.plain_ = std::move(plain);
  }
  return t;
}

bool PathTemplate::Match(std::string_view path, std::vector<PathParam>& params) const {
  if (!error_) return false;
  if (!plain_.empty()) {
    Span values[kMaxPlainVars];
    // RE2 can cut the path only where the walk does (a segment ends at the
    // next '/', as what follows it starts with one), and the walk takes
    // every byte RE2 takes and more: when it refuses, so would RE2.
    if (!WalkPlain(path, values)) return false;
    if (IsPlainMatchablePath(path)) {
      SetParams(path, values, params);
      return true;
    }
  }
  return MatchRegexp(path, params);
}

bool PathTemplate::MatchRegexp(std::string_view path, std::vector<PathParam>& params) const {
  if (!error_) return false;
  if (!regex_) return path == template_;
  const size_t n = var_names_.size();
  std::vector<re2::StringPiece> groups(n);
  std::vector<RE2::Arg> args(n);
  std::vector<const RE2::Arg*> arg_ptrs(n);
  for (size_t i = 0; i < n; ++i) {
    args[i] = RE2::Arg(&groups[i]);
    arg_ptrs[i] = &args[i];
  }
  if (!RE2::FullMatchN(re2::StringPiece(path.data(), path.size()), *regex_, arg_ptrs.data(), static_cast<int>(n))) return false;
  params.clear();
  params.reserve(n);
  for (size_t i = 0; i < n; ++i) params.push_back({var_names_[i], std::string(groups[i].data(), groups[i].size())});
  return true;
}

bool PathTemplate::MatchPlain(std::string_view path, std::vector<PathParam>& params) const {
  Span values[kMaxPlainVars];
  if (!error_ || plain_.empty() || !WalkPlain(path, values)) return false;
  SetParams(path, values, params);
  return true;
}

// Leaves the variables' values in `values` when the whole path matches.
bool PathTemplate::WalkPlain(std::string_view path, Span* values) const {
  size_t pos = 0;
  for (const PlainPiece& piece : plain_) {
    switch (piece.kind) {
      case PlainPiece::Kind::kLiteral:
        if (path.substr(pos, piece.literal.size()) != piece.literal) return false;
        pos += piece.literal.size();
        break;
      case PlainPiece::Kind::kSegment: {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        if (end == pos) return false;
        *values++ = {pos, end - pos};
        pos = end;
        break;
      }
      case PlainPiece::Kind::kRest:
        *values++ = {pos, path.size() - pos};
        pos = path.size();
        break;
    }
  }
  return pos == path.size();
}

void PathTemplate::SetParams(std::string_view path, const Span* values,
                             std::vector<PathParam>& params) const {
  params.clear();
  params.reserve(var_names_.size());
  for (size_t i = 0; i < var_names_.size(); ++i) {
    params.push_back({var_names_[i], std::string(path.substr(values[i].pos, values[i].size))});
  }
}

}  // namespace internal

Mux::Mux() = default;
Mux::~Mux() = default;

MuxRoute& Mux::Handle(std::string_view path_template, Handler handler) {
  auto route = std::unique_ptr<MuxRoute>(new MuxRoute());
  route->path_ = internal::PathTemplate::Parse(path_template);
  route->handler_ = std::move(handler);
  routes_.push_back(std::move(route));
  return *routes_.back();
}

void Mux::Use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

Status Mux::error() const {
  for (const auto& r : routes_) {
    if (!r->error()) return r->error();
  }
  return {};
}

void Mux::Build() {
  for (auto& r : routes_) r->chained_ = Chain(r->handler_, middleware_);
}

boost::asio::awaitable<void> Mux::Serve(Request& request, ResponseWriter& w) const {
  if (!IsCleanPath(request.path)) {
    std::string location = EscapePath(CleanPath(request.path));
    if (!request.raw_query.empty()) location += "?" + request.raw_query;
    w.header().Set("Location", location);
    w.WriteHeader(301);
    co_return;
  }
  bool method_mismatch = false;
  std::vector<PathParam> params;
  for (const auto& route : routes_) {
    if (!route->error()) continue;
    if (!route->path_.Match(request.path, params)) continue;
    if (!route->MatchMethod(request.method)) {
      method_mismatch = true;
      continue;
    }
    request.params = std::move(params);
    co_await route->chained_(request, w);
    co_return;
  }
  if (method_mismatch) {
    w.WriteHeader(405);
    co_return;
  }
  WriteError(w, "404 page not found", 404);
}

Handler Mux::AsHandler(std::shared_ptr<Mux> mux) {
  mux->Build();
  return [mux = std::shared_ptr<const Mux>(std::move(mux))](Request& r, ResponseWriter& w) {
    return mux->Serve(r, w);
  };
}

}  // namespace pontrel::platform::http
