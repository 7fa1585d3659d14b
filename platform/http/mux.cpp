#include "platform/http/mux.h"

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

bool MuxRoute::MatchPath(std::string_view path, std::vector<PathParam>& params) const {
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
  for (size_t i = 0; i < n; ++i) params.push_back({var_names_[i], std::string(groups[i].data(), groups[i].size())});
  return true;
}

Mux::Mux() = default;
Mux::~Mux() = default;

MuxRoute& Mux::Handle(std::string_view path_template, Handler handler) {
  auto route = std::unique_ptr<MuxRoute>(new MuxRoute());
  route->template_ = std::string(path_template);
  route->handler_ = std::move(handler);
  std::string pattern;
  size_t i = 0;
  bool has_vars = false;
  while (i < path_template.size()) {
    size_t open = path_template.find('{', i);
    size_t close_stray = path_template.find('}', i);
    if (close_stray != std::string_view::npos && (open == std::string_view::npos || close_stray < open)) {
      route->error_ = Fail("mux: unbalanced braces in \"" + route->template_ + "\"",
                           ErrorKind::kInvalidArgument);
      break;
    }
    if (open == std::string_view::npos) {
      pattern += RE2::QuoteMeta(re2::StringPiece(path_template.data() + i, path_template.size() - i));
      break;
    }
    pattern += RE2::QuoteMeta(re2::StringPiece(path_template.data() + i, open - i));
    size_t close = path_template.find('}', open);
    if (close == std::string_view::npos) {
      route->error_ = Fail("mux: unbalanced braces in \"" + route->template_ + "\"",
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
      route->error_ = Fail("mux: missing name or pattern in \"" + std::string(var) + "\"",
                           ErrorKind::kInvalidArgument);
      break;
    }
    route->var_names_.emplace_back(name);
    pattern += "(";
    pattern += var_pattern;
    pattern += ")";
    has_vars = true;
    i = close + 1;
  }
  if (route->error_ && has_vars) {
    RE2::Options opts;
    opts.set_log_errors(false);
    route->regex_ = std::make_unique<RE2>(pattern, opts);
    if (!route->regex_->ok()) {
      route->error_ = Fail("mux: invalid pattern in \"" + route->template_ + "\": " +
                               route->regex_->error(),
                           ErrorKind::kInvalidArgument);
    } else if (route->regex_->NumberOfCapturingGroups() != static_cast<int>(route->var_names_.size())) {
      route->error_ = Fail("mux: route " + route->template_ +
                               " contains capture groups in its regexp. Only non-capturing groups "
                               "are accepted: e.g. (?:pattern) instead of (pattern)",
                           ErrorKind::kInvalidArgument);
    }
  }
  routes_.push_back(std::move(route));
  return *routes_.back();
}

void Mux::Use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

Status Mux::error() const {
  for (const auto& r : routes_) {
    if (!r->error_) return r->error_;
  }
  return {};
}

void Mux::Build() {
  for (auto& r : routes_) r->chained_ = Chain(r->handler_, middleware_);
}

boost::asio::awaitable<void> Mux::Serve(Request& request, ResponseWriter& w) const {
  std::string clean = CleanPath(request.path);
  if (clean != request.path) {
    std::string location = EscapePath(clean);
    if (!request.raw_query.empty()) location += "?" + request.raw_query;
    w.header().Set("Location", location);
    w.WriteHeader(301);
    co_return;
  }
  bool method_mismatch = false;
  std::vector<PathParam> params;
  for (const auto& route : routes_) {
    if (!route->error_) continue;
    if (!route->MatchPath(request.path, params)) continue;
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
