#pragma once
// The model and stream detection of the pass-through routes: which model a
// request asks for, whether the addressed LLM allows it, and whether the
// request asks for a stream. Each reads the LLM named by the route's
// "llmSlug", answers a refusal itself and otherwise hands on to `next`
// with its finding in the request context ("model_name",
// "is_streaming_request").

#include "platform/http/handler.h"
#include "proxy/core/state.h"

namespace pontrel::proxy::stages {

// 404 for an unknown LLM, 400 for a vendor without a model extractor or a
// body the extractor cannot read, 403 for a refused model. `state` must
// outlive the handler.
platform::http::Handler CheckModel(core::State& state, platform::http::Handler next);

// 404 for an unknown LLM, 400 when the vendor's detection fails.
platform::http::Handler DetectStream(core::State& state, platform::http::Handler next);

}  // namespace pontrel::proxy::stages
