/*
 * Handles chat and completion requests that are addressed to a router rather than to one LLM.
 * Serve takes the model name from the body, asks the router service for a vendor, stores the
 * decision under a new ID, and then rewrites path and body so that the request names the chosen
 * LLM. The chat handler passed to the constructor then receives the same request object. If
 * parsing or selection fails, a JSON error is written here and the chat handler is not called.
 */
#include "internal/services/model_router_handler.h"

#include <boost/json/value.hpp>

#include "logger/logger.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace pontrel::internal::services {
namespace {

namespace http = platform::http;

// Reads the body's "model": missing and a null body give the empty name.
Result<std::string> ModelOf(std::string_view body, Result<boost::json::value>& parsed) {
  // The parsed tree goes into the caller's variable, so that Serve can later replace "model" and
  // write the body out without parsing again.
  parsed = platform::json::Parse(body);
  if (!parsed) return Fail(parsed.error());
  if (parsed->is_null()) return std::string();
  if (!parsed->is_object()) {
    return Fail(Error("json: cannot unmarshal " + std::string(platform::json::KindName(*parsed)) +
                      " into Go value of type ChatCompletionRequest"));
  }
  const boost::json::object& o = parsed->get_object();
  auto it = o.find("model");
  if (it == o.end() || it->value().is_null()) return std::string();
  if (!it->value().is_string()) {
    return Fail(Error("json: cannot unmarshal " +
                      std::string(platform::json::KindName(it->value())) +
                      " into Go struct field ChatCompletionRequest.model of type string"));
  }
  return std::string(it->value().get_string());
}

}  // namespace

void RespondWithRouterError(http::ResponseWriter& w, int status, std::string_view message) {
  // A 404 gives {"error":{"code":404,"message":"Router not found","type":"model_router_error"}}
  // and a newline. The message is appended as a JSON string because it can contain the model name
  // sent by the client.
  std::string out = "{\"error\":{\"code\":";
  platform::json::AppendInt(out, status);
  out += ",\"message\":";
  platform::json::AppendString(out, message);
  out += ",\"type\":\"model_router_error\"}}\n";
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(out);
}

ModelRouterHandler::ModelRouterHandler(std::shared_ptr<ModelRouterService> routers,
                                       http::Handler chat_handler)
    : routers_(std::move(routers)), chat_handler_(std::move(chat_handler)) {}

std::shared_ptr<ModelRouterHandler> NewModelRouterHandler(
    std::shared_ptr<ModelRouterService> routers, http::Handler chat_handler) {
  return std::make_shared<ModelRouterHandler>(std::move(routers), std::move(chat_handler));
}

boost::asio::awaitable<void> ModelRouterHandler::Serve(http::Request& request,
                                                       http::ResponseWriter& w) const {
  const std::string slug(request.Param("routerSlug"));
  // Only a placeholder, since a Result must hold a value or an error; ModelOf overwrites it at
  // once.
  Result<boost::json::value> parsed = Fail(Error("unparsed"));
  auto model = ModelOf(request.body, parsed);
  if (!model) {
    RespondWithRouterError(w, 400, "Invalid request body: " + model.error().message());
    co_return;
  }
  auto selection = routers_->SelectVendor(slug, *model);
  if (!selection) {
    const std::string& text = selection.error().message();
    // Errors are told apart by their exact text. If the service wrapped or reworded one of these,
    // it would fall through to the 500 branch.
    if (text == kErrRouterNotFound) {
      RespondWithRouterError(w, 404, "Router not found");
    } else if (text == kErrNoMatchingPool) {
      RespondWithRouterError(w, 400, "No pool matches model: " + *model);
    } else if (text == kErrNoActiveVendors) {
      RespondWithRouterError(w, 503, "No active vendors available");
    } else {
      RespondWithRouterError(w, 500, text);
    }
    co_return;
  }
  const auto& vendor = *selection->vendor;
  const auto& pool = *selection->pool;
  // The values are matched by position and most are strings, so a swapped pair would compile and
  // record wrong data.
  RouterMetadata metadata{slug,
                          pool.name,
                          *model,
                          selection->target_model,
                          pool.selection_algorithm,
                          vendor.llm_slug,
                          vendor.weight};
  RouterMetadataStore& store = GetRouterMetadataStore();
  const std::string decision_id = store.NewDecisionId();
  store.StoreDecision(decision_id, platform::time::ToUnixSeconds(platform::time::Now()),
                      std::move(metadata));
  // The same ID goes into a header and into the request context, so later code can look up the
  // stored decision by either.
  request.headers.Set(kRouterDecisionHeader, decision_id);
  request.context.Set(analytics::kRouterDecisionContextKey, std::string(decision_id));
  logger::Debug()
      .Str("router", slug)
      .Str("model", *model)
      .Str("target_model", selection->target_model)
      .Str("llm_slug", vendor.llm_slug)
      .Str("pool", pool.name)
      .Str("algorithm", pool.selection_algorithm)
      .Str("metadata_key", decision_id)
      .Msg("Model router routing request");

  // "/router/{slug}/{rest}" -> "/ai/{llm slug}/{rest}".
  constexpr std::string_view kPrefix = "/router/";
  // This is a view into request.path, so the new path is built as a separate string before
  // request.path is overwritten; the view must not be used after that.
  std::string_view path = request.path;
  if (path.starts_with(kPrefix)) {
    size_t slash = path.find('/', kPrefix.size());
    // The second test refuses an empty slug: "/router//x" is left as it is. With the LLM slug
    // "fast", "/router/main/v1/completions" becomes "/ai/fast/v1/completions".
    if (slash != std::string_view::npos && slash > kPrefix.size()) {
      std::string rewritten = "/ai/" + vendor.llm_slug + "/" + std::string(path.substr(slash + 1));
      logger::Debug()
          .Str("original_path", request.path)
          .Str("new_path", rewritten)
          .Msg("Rewrote URL path for gateway routing");
      request.path = rewritten;
      // The target must follow the path, so it is rebuilt in escaped form with the query string
      // put back.
      request.target = http::EscapePath(rewritten);
      if (!request.raw_query.empty()) request.target += "?" + request.raw_query;
    }
  }
  if (selection->target_model != *model && parsed && parsed->is_object()) {
    parsed->get_object()["model"] = selection->target_model;
    request.body = platform::json::WriteOrdered(*parsed);
    logger::Debug()
        .Str("original_model", *model)
        .Str("target_model", selection->target_model)
        .Msg("Applied model mapping to request body");
  }
  // The body may have changed length above, so the header is set again before the hand-off.
  request.headers.Set("Content-Length", std::to_string(request.body.size()));
  co_await chat_handler_(request, w);
}

http::Handler ModelRouterHandler::AsHandler() const {
  // Captures a bare pointer, so this object must outlive every handler it returns, including those
  // in the route table.
  return [this](http::Request& r, http::ResponseWriter& w) { return Serve(r, w); };
}

Status ModelRouterHandler::Register(http::RouterGroup& group) const {
  // The parameter name must match the one Serve reads. If this route fails to register, the second
  // is not tried.
  if (Status s = group.POST("/router/:routerSlug/v1/chat/completions", AsHandler()); !s) return s;
  return group.POST("/router/:routerSlug/v1/completions", AsHandler());
}

}  // namespace pontrel::internal::services
