#pragma once
// The OTLP/gRPC span exporter: sends batches to a collector's
// TraceService/Export over one channel that connects on demand, so an
// unreachable collector fails exports (the batch is dropped), not the
// exporter's creation.

#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/otel/span.h"

namespace pontrel::platform::otel {

struct OtlpGrpcExporterOptions {
  // "host:port" of the collector.
  std::string endpoint;
  // Plain-text HTTP/2 when true, TLS with the system's roots otherwise.
  bool insecure = false;
};

Result<std::unique_ptr<SpanExporter>> NewOtlpGrpcExporter(OtlpGrpcExporterOptions options);

// The ExportTraceServiceRequest message for `spans`, serialized: one
// ResourceSpans per resource, one ScopeSpans per instrumentation scope, in
// the order they first appear.
std::string EncodeExportRequest(std::span<const SpanData> spans);

}  // namespace pontrel::platform::otel
