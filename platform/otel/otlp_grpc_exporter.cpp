/*
 * Turns batches of spans into OTLP request messages and sends them to a collector with blocking
 * gRPC calls. BuildRequest groups the spans by resource and scope, and FillSpan and AddAttributes
 * copy each span's fields; EncodeExportRequest uses the same path, so its bytes match what Export
 * sends. Export publishes its call context in in_flight_ under mu_, which lets Shutdown cancel it
 * from another thread. After Shutdown, an Export with spans fails without a call.
 */
#include "platform/otel/otlp_grpc_exporter.h"

#include <mutex>
#include <algorithm>
#include <tuple>

#include <grpcpp/grpcpp.h>

#include "proto/otlp/trace_service.grpc.pb.h"

namespace pontrel::platform::otel {
namespace {

namespace pb = ::opentelemetry::proto::collector::trace::v1;

// The types are matched exactly, so a bool is not taken for an integer. Whatever is not a string,
// bool or int64_t goes to the double field.
void SetValue(pb::AnyValue& out, const AttributeValue& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out.set_string_value(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.set_bool_value(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out.set_int_value(v);
        } else {
          out.set_double_value(v);
        }
      },
      value);
}

void AddAttributes(google::protobuf::RepeatedPtrField<pb::KeyValue>& out,
                   const std::vector<Attribute>& attributes) {
  for (const Attribute& a : attributes) {
    pb::KeyValue* kv = out.Add();
    kv->set_key(a.key);
    SetValue(*kv->mutable_value(), a.value);
  }
}

// IDs go out as raw bytes, not hex. The kind and status casts rely on the local enums having the
// same numbers as the protobuf ones, so renumbering either side would change what the collector
// reads.
void FillSpan(pb::Span& out, const SpanData& s) {
  out.set_trace_id(s.context.trace_id.data(), s.context.trace_id.size());
  out.set_span_id(s.context.span_id.data(), s.context.span_id.size());
  out.set_trace_state(s.context.trace_state);
  // An all-zero parent ID means a root span; the field is then left empty, not sent as zero bytes.
  if (std::any_of(s.parent_span_id.begin(), s.parent_span_id.end(),
                  [](uint8_t b) { return b != 0; })) {
    out.set_parent_span_id(s.parent_span_id.data(), s.parent_span_id.size());
  }
  out.set_name(s.name);
  out.set_kind(static_cast<pb::Span::SpanKind>(s.kind));
  out.set_start_time_unix_nano(s.start_unix_nano);
  out.set_end_time_unix_nano(s.end_unix_nano);
  AddAttributes(*out.mutable_attributes(), s.attributes);
  // With no status message sent, the collector reads the default code, 0.
  if (s.status != StatusCode::kUnset) {
    pb::Status* status = out.mutable_status();
    status->set_code(static_cast<pb::Status::StatusCode>(s.status));
    status->set_message(s.status_description);
  }
}

// Groups are found by pointer, not content: two equal resources at different addresses get
// separate entries. Spans with resources A, B, A give two ResourceSpans, the first holding two
// spans.
pb::ExportTraceServiceRequest BuildRequest(std::span<const SpanData> spans) {
  pb::ExportTraceServiceRequest request;
  // Spans of one resource and scope go together; a handful of each at most.
  std::vector<std::pair<const Resource*, pb::ResourceSpans*>> resources;
  // The resource is part of the key because a scope used under two resources needs a ScopeSpans in
  // each. The stored message pointers stay valid as the request grows, since RepeatedPtrField does
  // not move its elements.
  std::vector<std::tuple<const Resource*, const InstrumentationScope*, pb::ScopeSpans*>> scopes;
  for (const SpanData& s : spans) {
    const Resource* resource = s.resource.get();
    const InstrumentationScope* scope = s.scope.get();
    pb::ResourceSpans* rs = nullptr;
    for (auto& [key, value] : resources) {
      if (key == resource) rs = value;
    }
    if (rs == nullptr) {
      rs = request.add_resource_spans();
      // A span without a resource still gets a ResourceSpans, just one with no attributes.
      if (resource != nullptr) AddAttributes(*rs->mutable_resource()->mutable_attributes(), resource->attributes);
      resources.emplace_back(resource, rs);
    }
    pb::ScopeSpans* ss = nullptr;
    for (auto& [r, sc, value] : scopes) {
      if (r == resource && sc == scope) ss = value;
    }
    if (ss == nullptr) {
      ss = rs->add_scope_spans();
      if (scope != nullptr) {
        ss->mutable_scope()->set_name(scope->name);
        ss->mutable_scope()->set_version(scope->version);
      }
      scopes.emplace_back(resource, scope, ss);
    }
    FillSpan(*ss->add_spans(), s);
  }
  return request;
}

class OtlpGrpcExporter final : public SpanExporter {
 public:
  explicit OtlpGrpcExporter(std::shared_ptr<grpc::Channel> channel)
      : stub_(pb::TraceService::NewStub(channel)) {}

  // Only one call is tracked, so Export must not run twice at once; the batch processor keeps to
  // this by exporting from a single thread.
  Status Export(std::span<const SpanData> spans, Deadline deadline) override {
    if (spans.empty()) return {};
    const pb::ExportTraceServiceRequest request = BuildRequest(spans);
    pb::ExportTraceServiceResponse response;
    // Made anew per call, as a ClientContext cannot be reused. The time left on the steady clock
    // is added to the wall clock, so 30 s left becomes wall time plus 30 s, and a deadline already
    // past stays past.
    grpc::ClientContext context;
    // gRPC takes wall-clock deadlines only.
    context.set_deadline(std::chrono::system_clock::now() +
                         (deadline - std::chrono::steady_clock::now()));
    {
      std::lock_guard lock(mu_);
      // Checked under the same lock that publishes the context: either Shutdown finds this call
      // and cancels it, or this call finds shut_down_ set. Splitting the two would let a call slip
      // through uncancelled.
      if (shut_down_) return Fail("exporter is shut down", ErrorKind::kCanceled);
      in_flight_ = &context;
    }
    const grpc::Status status = stub_->Export(&context, request, &response);
    {
      std::lock_guard lock(mu_);
      // The context lives on this stack frame, so the pointer has to be cleared before the
      // function returns.
      in_flight_ = nullptr;
    }
    if (!status.ok()) {
      // Cancelled and timed-out calls come back as kUnavailable too; the gRPC message tells them
      // apart.
      return Fail("traces export: " + status.error_message(), ErrorKind::kUnavailable);
    }
    return {};
  }

  // Asks for the cancel and returns without waiting for Export to end. Holding mu_ across
  // TryCancel keeps the context alive, since Export needs the lock before it can return.
  void Shutdown() override {
    std::lock_guard lock(mu_);
    shut_down_ = true;
    if (in_flight_ != nullptr) in_flight_->TryCancel();
  }

 private:
  std::unique_ptr<pb::TraceService::Stub> stub_;
  std::mutex mu_;
  bool shut_down_ = false;                     // guarded by mu_
  grpc::ClientContext* in_flight_ = nullptr;   // guarded by mu_
};

}  // namespace

std::string EncodeExportRequest(std::span<const SpanData> spans) {
  return BuildRequest(spans).SerializeAsString();
}

Result<std::unique_ptr<SpanExporter>> NewOtlpGrpcExporter(OtlpGrpcExporterOptions options) {
  if (options.endpoint.empty()) return Fail("no collector endpoint", ErrorKind::kInvalidArgument);
  std::shared_ptr<grpc::ChannelCredentials> credentials =
      options.insecure ? grpc::InsecureChannelCredentials()
                       : grpc::SslCredentials(grpc::SslCredentialsOptions());
  std::shared_ptr<grpc::Channel> channel = grpc::CreateChannel(options.endpoint, credentials);
  if (channel == nullptr) return Fail("cannot create a gRPC channel to " + options.endpoint);
  return std::unique_ptr<SpanExporter>(std::make_unique<OtlpGrpcExporter>(std::move(channel)));
}

}  // namespace pontrel::platform::otel
