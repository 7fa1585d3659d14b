#pragma once
// The datasource routes: retrieval from a datasource the caller's app is
// entitled to, each request over a data session that holds only the
// addressed datasource.
//
//   POST /datasource/<slug>             {"query","n"}                -> {"documents"}
//   POST /datasource/<slug>/vector      {"embedding","n","similarity_threshold"}
//                                                                    -> {"documents"}
//   POST /datasource/<slug>/metadata    {"filter","filter_mode","limit","offset"}
//                                                                    -> {"documents","total_count"}
//   POST /datasource/<slug>/embeddings  {"texts"}                    -> {"vectors"}
//
// Each stage runs after the credential check. In order: the datasource must
// be loaded (404), the request must carry an app (401) entitled to it (403),
// the body must fit the body limit (400 "request body too large"); then
// the route's own checks (400) and the data session's call (500 with the
// session's error, which never holds the datasource's secrets). Every
// success is 200 with compact JSON and no line end. A document's
// "Metadata" members come out sorted by name.
//
// The number of results of both searches is "n", 10 when it is 0 or less,
// at most the results limit.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "proxy/core/config.h"
#include "proxy/core/request_context.h"

namespace pontrel::proxy::core {
class State;
}

namespace pontrel::proxy::datasource {

// The limits in effect: the Config's when above 0, else 1 MiB of body,
// 100 results, 100 texts.
int64_t EffectiveMaxBodyBytes(const core::Config& config);
int EffectiveMaxResults(const core::Config& config);
int EffectiveMaxEmbedTexts(const core::Config& config);

// The answer to a body over the limit, for the server to give at the
// request's headers too.
void RespondBodyTooLarge(platform::http::ResponseWriter& w, int64_t max_bytes);

boost::asio::awaitable<core::Next> HandleDatasourceRequest(core::State& state,
                                                           core::RequestContext& rc,
                                                           platform::http::Request& r,
                                                           platform::http::ResponseWriter& w);
boost::asio::awaitable<core::Next> HandleDatasourceVectorSearch(core::State& state,
                                                                core::RequestContext& rc,
                                                                platform::http::Request& r,
                                                                platform::http::ResponseWriter& w);
boost::asio::awaitable<core::Next> HandleDatasourceMetadataQuery(core::State& state,
                                                                 core::RequestContext& rc,
                                                                 platform::http::Request& r,
                                                                 platform::http::ResponseWriter& w);
boost::asio::awaitable<core::Next> HandleDatasourceGenerateEmbedding(
    core::State& state, core::RequestContext& rc, platform::http::Request& r,
    platform::http::ResponseWriter& w);

}  // namespace pontrel::proxy::datasource
