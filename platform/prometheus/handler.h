#pragma once
// The HTTP exposition handler of a registry.
//
// Answers every request with the registry's text exposition (status 200,
// Content-Type kTextContentType), gzip-compressed with "Content-Encoding:
// gzip" when the request's Accept-Encoding accepts gzip. The text is built
// in the scraping request's own coroutine from atomic reads; it holds no
// lock that a recorder waits on.

#include <memory>

#include "platform/http/handler.h"
#include "platform/prometheus/registry.h"

namespace pontrel::platform::prometheus {

// The handler keeps the registry alive.
http::Handler NewHandler(std::shared_ptr<const Registry> registry);

// True when an Accept-Encoding value accepts gzip ("gzip" or "*" with a
// non-zero quality).
bool AcceptsGzip(std::string_view accept_encoding);

}  // namespace pontrel::platform::prometheus
