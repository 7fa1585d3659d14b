// A plugin executable for the tests of the plugin runtime, built on the C++
// plugin SDK. What it does is chosen by FAKE_PLUGIN_MODE, a comma-separated
// list (the gateway passes its environment on):
//   bad_line        prints a line that is no handshake, then waits
//   wrong_app       announces app protocol version 2
//   silent          prints nothing and waits
//   exit            writes a reason to standard error and exits with 3
//   slow_init       Initialize takes 300 ms (so concurrent loads overlap)
//   hang_init       Initialize never answers
//   refuse_init     Initialize answers success false, "refused by fake"
//   stdio           serves the stdio stream and writes one line on each, and
//                   one line each to its real standard output and error
//   ignore_shutdown keeps running after the controller's Shutdown
// FAKE_PLUGIN_START_LOG, when set, names a file to which each started
// process appends its PID and a newline.
//
// Initialize keeps its configuration; when it holds "_service_broker_id"
// the plugin dials that broker and calls ListLLMs there with its
// "_plugin_id". Call with method "report" answers JSON: {"config": {...},
// "broker_code": <gRPC status code or -1>, "broker_message": "...",
// "calls": {<rpc>: count}, "seen": {<what>: text}}.
//
// The hooks behave as the plugin's own configuration says, so that several
// instances of one executable can play different parts in one test:
//   delay_ms     every hook call first sleeps that long
//   pre_auth     "block" (status block_status, default 0) or "modify"
//   post_auth    "block" or "modify"; "context" holds "k=v;k2=v2" updates,
//                sent either way
//   set_header   "Name: value" set on a modifying or blocking answer
//   body         the body of a modifying or blocking answer
//   auth_accept  the credential accepted, as app auth_app_id; any other
//                is refused with auth_error (which may be empty)
//   on_response  "rewrite" (headers set_header only, body `body`) or
//                "fail" (the call fails)
//   ping         "unhealthy": Ping answers healthy false
//   session      "timeout", "explicit" or "plugin_error": OpenSession
//                answers at once with that close reason; without it the
//                plugin offers no sessions (Unimplemented)
//   endpoints    custom endpoint registrations, ";"-separated, each
//                "METHODS PATH [FLAGS]" (methods comma-separated as sent,
//                flags "auth" and/or "stream" comma-separated)
//   endpoint_status, endpoint_error, endpoint_headers ("A: b|C: d"),
//                endpoint_fail ("1": the call fails): the unary answer;
//                its body is {"method","path","relative_path","segments",
//                "query","host","remote_addr","protocol","request_id",
//                "authenticated","app_id","app_name","app_metadata",
//                "authorization","headers_x_one","body"}
//   stream_chunks "a|b|c" body chunks of a streamed answer, after a
//                HEADERS chunk with endpoint_status and endpoint_headers
//                unless stream_mode says otherwise: "body_first" (no
//                HEADERS chunk), "error_first" (an ERROR chunk with
//                endpoint_error only), "error_after" (an ERROR chunk after
//                the data), "fail_after" (the call fails after the data),
//                "empty" (nothing at all); stream_gate names a file the
//                plugin waits for (up to 10 s) after the first chunk
//   collect      "fail": the data-collection calls answer success false,
//                "told to fail"
// "seen" keeps the last pre_auth request's "X-Seen" header and body
// ("pre_auth_body", "pre_auth_header"), the post_auth body and metadata
// ("post_auth_body", "post_auth_meta.<key>"), the auth credential and
// type, the response body ("on_response_body"), and of the data-collection
// calls the last request's request_id and a field ("proxy_log_vendor",
// "analytics_request_id", "analytics_total_tokens", "budget_request_id",
// "budget_tokens_used").

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <google/protobuf/util/json_util.h>

#include "plugins/sdk/serve.h"
#include "proto/plugin.grpc.pb.h"
#include "pontrel/proto/pontrel_management/service.grpc.pb.h"
#include "proto/plugin_events.grpc.pb.h"

namespace {

bool HasMode(std::string_view mode) {
  const char* env = std::getenv("FAKE_PLUGIN_MODE");
  if (env == nullptr) return false;
  std::string_view list(env);
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (list.substr(0, comma) == mode) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

class FakePlugin final : public plugin::PluginService::Service {
 public:
  explicit FakePlugin(pontrel::plugins::sdk::Host& host) : host_(host) {}

  grpc::Status ProcessPreAuth(grpc::ServerContext*, const plugin::PluginRequest* req,
                              plugin::PluginResponse* resp) override {
    Enter("ProcessPreAuth");
    Seen("pre_auth_body", req->body());
    if (auto h = req->headers().find("X-Seen"); h != req->headers().end()) {
      Seen("pre_auth_header", h->second);
    }
    const std::string mode = Config("pre_auth");
    if (mode == "block") {
      resp->set_block(true);
      resp->set_status_code(std::atoi(Config("block_status").c_str()));
      Answer(resp);
    } else if (mode == "modify") {
      resp->set_modified(true);
      Answer(resp);
    }
    return grpc::Status::OK;
  }

  grpc::Status Authenticate(grpc::ServerContext*, const plugin::AuthRequest* req,
                            plugin::AuthResponse* resp) override {
    Enter("Authenticate");
    Seen("auth_credential", req->credential());
    Seen("auth_type", req->auth_type());
    if (!Config("auth_accept").empty() && req->credential() == Config("auth_accept")) {
      resp->set_authenticated(true);
      resp->set_app_id(Config("auth_app_id"));
    } else {
      resp->set_error_message(Config("auth_error"));
    }
    return grpc::Status::OK;
  }

  grpc::Status ProcessPostAuth(grpc::ServerContext*, const plugin::EnrichedRequest* req,
                               plugin::PluginResponse* resp) override {
    Enter("ProcessPostAuth");
    Seen("post_auth_body", req->request().body());
    Seen("post_auth_app", req->app_id());
    for (const auto& [k, v] : req->request().context().metadata()) Seen("post_auth_meta." + k, v);
    const std::string mode = Config("post_auth");
    if (mode == "block") {
      resp->set_block(true);
      Answer(resp);
    } else if (mode == "modify") {
      resp->set_modified(true);
      Answer(resp);
    }
    std::string updates = Config("context");
    while (!updates.empty()) {
      size_t semi = updates.find(';');
      std::string item = updates.substr(0, semi);
      size_t eq = item.find('=');
      if (eq != std::string::npos) (*resp->mutable_context_updates())[item.substr(0, eq)] = item.substr(eq + 1);
      updates = semi == std::string::npos ? "" : updates.substr(semi + 1);
    }
    return grpc::Status::OK;
  }

  grpc::Status OnBeforeWriteHeaders(grpc::ServerContext*, const plugin::HeadersRequest* req,
                                    plugin::HeadersResponse* resp) override {
    Enter("OnBeforeWriteHeaders");
    if (Config("on_response") == "fail") return grpc::Status(grpc::StatusCode::INTERNAL, "told to fail");
    if (Config("on_response") == "rewrite") {
      resp->set_modified(true);
      SetHeader(resp->mutable_headers());
    } else {
      *resp->mutable_headers() = req->headers();
    }
    return grpc::Status::OK;
  }

  grpc::Status OnBeforeWrite(grpc::ServerContext*, const plugin::ResponseWriteRequest* req,
                             plugin::ResponseWriteResponse* resp) override {
    Enter("OnBeforeWrite");
    Seen("on_response_body", req->body());
    if (Config("on_response") == "fail") return grpc::Status(grpc::StatusCode::INTERNAL, "told to fail");
    if (Config("on_response") == "rewrite") {
      resp->set_modified(true);
      resp->set_body(Config("body"));
      SetHeader(resp->mutable_headers());
    }
    return grpc::Status::OK;
  }

  grpc::Status OpenSession(grpc::ServerContext*, const plugin::OpenSessionRequest* req,
                           plugin::OpenSessionResponse* resp) override {
    Enter("OpenSession");
    Seen("session_plugin_id", std::to_string(req->plugin_id()));
    Seen("session_broker_id", std::to_string(req->service_broker_id()));
    const std::string mode = Config("session");
    if (mode.empty()) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no sessions");
    resp->set_session_id("s" + std::to_string(Count("OpenSession")));
    if (mode == "timeout") {
      // Not too hot a loop: the test reads the count after a moment.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      resp->set_close_reason(plugin::OpenSessionResponse::TIMEOUT);
    } else if (mode == "explicit") {
      resp->set_close_reason(plugin::OpenSessionResponse::EXPLICIT_CLOSE);
    } else {
      resp->set_close_reason(plugin::OpenSessionResponse::PLUGIN_ERROR);
      resp->set_error_message("fake session error");
    }
    return grpc::Status::OK;
  }

  grpc::Status CloseSession(grpc::ServerContext*, const plugin::CloseSessionRequest* req,
                            plugin::CloseSessionResponse* resp) override {
    Enter("CloseSession");
    Seen("close_reason", req->reason());
    resp->set_success(true);
    return grpc::Status::OK;
  }

  grpc::Status GetEndpointRegistrations(grpc::ServerContext*,
                                        const plugin::GetEndpointRegistrationsRequest*,
                                        plugin::GetEndpointRegistrationsResponse* resp) override {
    Enter("GetEndpointRegistrations");
    std::string list = Config("endpoints");
    if (list.empty()) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no endpoints");
    while (!list.empty()) {
      size_t semi = list.find(';');
      std::string item = list.substr(0, semi);
      list = semi == std::string::npos ? "" : list.substr(semi + 1);
      std::vector<std::string> words;
      for (size_t pos = 0; pos <= item.size();) {
        size_t sp = item.find(' ', pos);
        if (sp == std::string::npos) sp = item.size();
        if (sp > pos) words.push_back(item.substr(pos, sp - pos));
        pos = sp + 1;
      }
      if (words.size() < 2) continue;
      plugin::EndpointRegistration* reg = resp->add_registrations();
      for (const std::string& m : Split(words[0], ',')) reg->add_methods(m);
      reg->set_path(words[1] == "-" ? "" : words[1]);
      if (words.size() > 2) {
        for (const std::string& f : Split(words[2], ',')) {
          if (f == "auth") reg->set_require_auth(true);
          if (f == "stream") reg->set_stream_response(true);
        }
      }
      reg->set_description("fake endpoint");
    }
    return grpc::Status::OK;
  }

  grpc::Status HandleEndpointRequest(grpc::ServerContext*, const plugin::EndpointRequest* req,
                                     plugin::EndpointResponse* resp) override {
    Enter("HandleEndpointRequest");
    if (Config("endpoint_fail") == "1") return grpc::Status(grpc::StatusCode::INTERNAL, "endpoint told to fail");
    resp->set_status_code(std::atoi(Config("endpoint_status").c_str()));
    resp->set_error_message(Config("endpoint_error"));
    SetHeaders(resp->mutable_headers());
    resp->set_body(Describe(*req));
    return grpc::Status::OK;
  }

  grpc::Status HandleEndpointRequestStream(
      grpc::ServerContext* ctx, const plugin::EndpointRequest* req,
      grpc::ServerWriter<plugin::EndpointResponseChunk>* writer) override {
    Enter("HandleEndpointRequestStream");
    Seen("stream_request", Describe(*req));
    const std::string mode = Config("stream_mode");
    if (mode == "empty") return grpc::Status::OK;
    plugin::EndpointResponseChunk chunk;
    if (mode == "error_first") {
      chunk.set_type(plugin::EndpointResponseChunk::ERROR);
      chunk.set_error_message(Config("endpoint_error"));
      writer->Write(chunk);
      return grpc::Status::OK;
    }
    if (mode != "body_first") {
      chunk.set_type(plugin::EndpointResponseChunk::HEADERS);
      chunk.set_status_code(std::atoi(Config("endpoint_status").c_str()));
      SetHeaders(chunk.mutable_headers());
      writer->Write(chunk);
    }
    bool first = true;
    for (const std::string& data : Split(Config("stream_chunks"), '|')) {
      chunk.Clear();
      chunk.set_type(plugin::EndpointResponseChunk::BODY);
      chunk.set_data(data);
      if (!writer->Write(chunk)) return grpc::Status::OK;
      if (first && !Config("stream_gate").empty()) {
        for (int i = 0; i < 1000 && !ctx->IsCancelled(); ++i) {
          if (::access(Config("stream_gate").c_str(), F_OK) == 0) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      first = false;
    }
    if (mode == "fail_after") return grpc::Status(grpc::StatusCode::INTERNAL, "stream told to fail");
    chunk.Clear();
    if (mode == "error_after") {
      chunk.set_type(plugin::EndpointResponseChunk::ERROR);
      chunk.set_error_message(Config("endpoint_error"));
    } else {
      chunk.set_type(plugin::EndpointResponseChunk::DONE);
    }
    writer->Write(chunk);
    return grpc::Status::OK;
  }

  grpc::Status HandleProxyLog(grpc::ServerContext*, const plugin::ProxyLogRequest* req,
                              plugin::DataCollectionResponse* resp) override {
    Enter("HandleProxyLog");
    Seen("proxy_log_vendor", req->vendor());
    return Collected(resp);
  }
  grpc::Status HandleAnalytics(grpc::ServerContext*, const plugin::AnalyticsRequest* req,
                               plugin::DataCollectionResponse* resp) override {
    Enter("HandleAnalytics");
    Seen("analytics_request_id", req->request_id());
    Seen("analytics_total_tokens", std::to_string(req->total_tokens()));
    return Collected(resp);
  }
  grpc::Status HandleBudgetUsage(grpc::ServerContext*, const plugin::BudgetUsageRequest* req,
                                 plugin::DataCollectionResponse* resp) override {
    Enter("HandleBudgetUsage");
    Seen("budget_request_id", req->request_id());
    Seen("budget_tokens_used", std::to_string(req->tokens_used()));
    return Collected(resp);
  }

  grpc::Status Initialize(grpc::ServerContext*, const plugin::InitRequest* req,
                          plugin::InitResponse* resp) override {
    if (HasMode("hang_init")) {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (HasMode("slow_init")) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::map<std::string, std::string> config(req->config().begin(), req->config().end());
    int code = -1;
    std::string message;
    if (auto it = config.find("_service_broker_id"); it != config.end()) {
      auto channel = host_.DialBroker(static_cast<uint32_t>(std::stoul(it->second)));
      if (!channel) {
        message = channel.error().message();
      } else {
        {
          std::lock_guard lock(mu_);
          broker_channel_ = *channel;
        }
        auto stub = pontrel_management::PontrelManagementService::NewStub(*channel);
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
        pontrel_management::ListLLMsRequest list;
        list.mutable_context()->set_plugin_id(
            static_cast<uint32_t>(std::stoul(config.count("_plugin_id") ? config["_plugin_id"] : "0")));
        pontrel_management::ListLLMsResponse out;
        grpc::Status s = stub->ListLLMs(&ctx, list, &out);
        code = s.error_code();
        message = s.error_message();
      }
    }
    {
      std::lock_guard lock(mu_);
      config_ = std::move(config);
      broker_code_ = code;
      broker_message_ = message;
    }
    if (HasMode("stdio")) {
      host_.WriteStdout("fake plugin stdout\n");
      host_.WriteStderr("fake plugin stderr\n");
      // And straight to the process's own descriptors, past the stream.
      std::printf("raw stdout line\n");
      std::fflush(stdout);
      std::fprintf(stderr, "raw stderr line\n");
    }
    WriteReport();
    if (HasMode("refuse_init")) {
      resp->set_success(false);
      resp->set_error_message("refused by fake");
      return grpc::Status::OK;
    }
    resp->set_success(true);
    return grpc::Status::OK;
  }

  grpc::Status Ping(grpc::ServerContext*, const plugin::PingRequest* req,
                    plugin::PingResponse* resp) override {
    resp->set_timestamp(req->timestamp());
    resp->set_healthy(Config("ping") != "unhealthy");
    return grpc::Status::OK;
  }

  grpc::Status Shutdown(grpc::ServerContext*, const plugin::ShutdownRequest*,
                        plugin::ShutdownResponse* resp) override {
    resp->set_success(true);
    return grpc::Status::OK;
  }

  grpc::Status Call(grpc::ServerContext*, const plugin::CallRequest* req,
                    plugin::CallResponse* resp) override {
    if (req->method() == "mgmt") return CallManagement(req->payload(), resp);
    if (req->method() == "publish") return CallPublish(req->payload(), resp);
    if (req->method() != "report") {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "unknown method");
    }
    std::lock_guard lock(mu_);
    std::string out = ReportLocked();
    resp->set_success(true);
    resp->set_data(out);
    return grpc::Status::OK;
  }

 private:
  template <class Req, class Resp>
  using StubCall = grpc::Status (pontrel_management::PontrelManagementService::Stub::*)(
      grpc::ClientContext*, const Req&, Resp*);

  template <class Req, class Resp>
  static std::string Invoke(pontrel_management::PontrelManagementService::Stub& stub,
                            StubCall<Req, Resp> call, const std::string& request_json) {
    Req req;
    if (!request_json.empty()) {
      auto parsed = google::protobuf::util::JsonStringToMessage(request_json, &req);
      if (!parsed.ok()) return "{\"code\":-1,\"message\":" + JsonString(parsed.ToString()) + "}";
    }
    Resp resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    grpc::Status s = (stub.*call)(&ctx, req, &resp);
    std::string body;
    google::protobuf::util::JsonPrintOptions options;
    options.always_print_primitive_fields = true;
    options.preserve_proto_field_names = true;
    (void)google::protobuf::util::MessageToJsonString(resp, &body, options);
    return "{\"code\":" + std::to_string(s.error_code()) + ",\"message\":" +
           JsonString(s.error_message()) + ",\"response\":" + body + "}";
  }

  // The payload is the RPC's name, a newline, and the request.
  grpc::Status CallManagement(const std::string& payload, plugin::CallResponse* resp) {
    std::shared_ptr<grpc::Channel> channel;
    {
      std::lock_guard lock(mu_);
      channel = broker_channel_;
    }
    if (!channel) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no broker");
    size_t nl = payload.find('\n');
    const std::string rpc = payload.substr(0, nl);
    const std::string request = nl == std::string::npos ? "" : payload.substr(nl + 1);
    auto stub = pontrel_management::PontrelManagementService::NewStub(channel);
    namespace pm = pontrel_management;
    using Stub = pm::PontrelManagementService::Stub;
    std::string out;
    if (rpc == "ListLLMs") out = Invoke(*stub, &Stub::ListLLMs, request);
    else if (rpc == "GetLLM") out = Invoke(*stub, &Stub::GetLLM, request);
    else if (rpc == "ListApps") out = Invoke(*stub, &Stub::ListApps, request);
    else if (rpc == "GetApp") out = Invoke(*stub, &Stub::GetApp, request);
    else if (rpc == "StoreApp") out = Invoke(*stub, &Stub::StoreApp, request);
    else if (rpc == "GetBudgetStatus") out = Invoke(*stub, &Stub::GetBudgetStatus, request);
    else if (rpc == "ListModelPrices") out = Invoke(*stub, &Stub::ListModelPrices, request);
    else if (rpc == "GetModelPrice") out = Invoke(*stub, &Stub::GetModelPrice, request);
    else if (rpc == "ValidateCredential") out = Invoke(*stub, &Stub::ValidateCredential, request);
    else if (rpc == "WritePluginKV") out = Invoke(*stub, &Stub::WritePluginKV, request);
    else if (rpc == "ReadPluginKV") out = Invoke(*stub, &Stub::ReadPluginKV, request);
    else if (rpc == "DeletePluginKV") out = Invoke(*stub, &Stub::DeletePluginKV, request);
    else if (rpc == "QueueControlPayload") out = Invoke(*stub, &Stub::QueueControlPayload, request);
    else return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "unknown rpc " + rpc);
    resp->set_success(true);
    resp->set_data(out);
    return grpc::Status::OK;
  }

  grpc::Status CallPublish(const std::string& payload, plugin::CallResponse* resp) {
    std::shared_ptr<grpc::Channel> channel;
    {
      std::lock_guard lock(mu_);
      channel = broker_channel_;
    }
    if (!channel) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no broker");
    std::vector<std::string> lines;
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
      size_t nl = payload.find('\n', start);
      if (nl == std::string::npos) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "short payload");
      lines.push_back(payload.substr(start, nl - start));
      start = nl + 1;
    }
    plugin_events::PublishRequest req;
    req.set_topic(lines[0]);
    req.set_direction(std::atoi(lines[1].c_str()));
    req.set_plugin_id(lines[2]);
    req.set_payload(payload.substr(start));
    plugin_events::PublishResponse out;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    grpc::Status s = plugin_events::PluginEventService::NewStub(channel)->Publish(&ctx, req, &out);
    resp->set_success(true);
    resp->set_data("{\"code\":" + std::to_string(s.error_code()) + ",\"message\":" +
                   JsonString(s.error_message()) + ",\"success\":" + (out.success() ? "true" : "false") +
                   ",\"event_id\":" + JsonString(out.event_id()) + "}");
    return grpc::Status::OK;
  }

  std::string Config(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = config_.find(key);
    return it == config_.end() ? std::string() : it->second;
  }
  int Count(const std::string& rpc) {
    std::lock_guard lock(mu_);
    return calls_[rpc];
  }
  void Seen(const std::string& key, const std::string& value) {
    std::lock_guard lock(mu_);
    seen_[key] = value;
  }
  // Counts the call, then waits delay_ms.
  void Enter(const std::string& rpc) {
    {
      std::lock_guard lock(mu_);
      ++calls_[rpc];
    }
    if (int ms = std::atoi(Config("delay_ms").c_str()); ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
  }
  // The report's JSON text (see the top of the file).
  std::string ReportLocked() {
    std::string out = "{\"config\":{";
    bool first = true;
    for (const auto& [k, v] : config_) {
      if (!first) out += ',';
      first = false;
      out += JsonString(k) + ":" + JsonString(v);
    }
    out += "},\"broker_code\":" + std::to_string(broker_code_) +
           ",\"broker_message\":" + JsonString(broker_message_) + ",\"calls\":{";
    first = true;
    for (const auto& [k, v] : calls_) {
      if (!first) out += ',';
      first = false;
      out += JsonString(k) + ":" + std::to_string(v);
    }
    out += "},\"seen\":{";
    first = true;
    for (const auto& [k, v] : seen_) {
      if (!first) out += ',';
      first = false;
      out += JsonString(k) + ":" + JsonString(v);
    }
    out += "}}";
    return out;
  }

  // With "report_file" in the configuration, the report is also written
  // there after Initialize and after every data-collection call, for
  // plugins the test cannot call itself (global plugins).
  void WriteReport() {
    std::string path, out;
    {
      std::lock_guard lock(mu_);
      auto it = config_.find("report_file");
      if (it == config_.end()) return;
      path = it->second;
      out = ReportLocked();
    }
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t ignored = ::write(fd, out.data(), out.size());
    (void)ignored;
    ::close(fd);
    ::rename(tmp.c_str(), path.c_str());
  }

  grpc::Status Collected(plugin::DataCollectionResponse* resp) {
    if (Config("collect") == "fail") {
      resp->set_success(false);
      resp->set_error_message("told to fail");
    } else {
      resp->set_success(true);
      resp->set_handled(true);
    }
    WriteReport();
    return grpc::Status::OK;
  }
  void SetHeader(google::protobuf::Map<std::string, std::string>* headers) {
    const std::string h = Config("set_header");
    if (size_t colon = h.find(": "); colon != std::string::npos) {
      (*headers)[h.substr(0, colon)] = h.substr(colon + 2);
    }
  }
  static std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    if (s.empty()) return out;
    size_t pos = 0;
    for (;;) {
      size_t next = s.find(sep, pos);
      out.push_back(s.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
      if (next == std::string::npos) break;
      pos = next + 1;
    }
    return out;
  }
  void SetHeaders(google::protobuf::Map<std::string, std::string>* headers) {
    for (const std::string& h : Split(Config("endpoint_headers"), '|')) {
      if (size_t colon = h.find(": "); colon != std::string::npos) {
        (*headers)[h.substr(0, colon)] = h.substr(colon + 2);
      }
    }
  }
  static std::string Describe(const plugin::EndpointRequest& req) {
    auto header = [&](const std::string& name) {
      auto it = req.headers().find(name);
      return it == req.headers().end() ? std::string("<none>") : it->second;
    };
    std::string segments = "[";
    for (int i = 0; i < req.path_segments_size(); ++i) {
      if (i > 0) segments += ',';
      segments += JsonString(req.path_segments(i));
    }
    segments += "]";
    std::string metadata = "{";
    std::map<std::string, std::string> sorted(req.app().metadata().begin(), req.app().metadata().end());
    for (const auto& [k, v] : sorted) {
      if (metadata.size() > 1) metadata += ',';
      metadata += JsonString(k) + ":" + JsonString(v);
    }
    metadata += "}";
    return "{\"method\":" + JsonString(req.method()) + ",\"path\":" + JsonString(req.path()) +
           ",\"relative_path\":" + JsonString(req.relative_path()) + ",\"segments\":" + segments +
           ",\"query\":" + JsonString(req.query_string()) + ",\"host\":" + JsonString(req.host()) +
           ",\"remote_addr\":" + JsonString(req.remote_addr()) +
           ",\"protocol\":" + JsonString(req.protocol()) +
           ",\"request_id\":" + JsonString(req.context().request_id()) +
           ",\"authenticated\":" + (req.authenticated() ? "true" : "false") +
           ",\"app_id\":" + std::to_string(req.app().id()) +
           ",\"app_name\":" + JsonString(req.app().name()) + ",\"app_metadata\":" + metadata +
           ",\"authorization\":" + JsonString(header("Authorization")) +
           ",\"headers_x_one\":" + JsonString(header("X-One")) +
           ",\"body\":" + JsonString(req.body()) + "}";
  }
  void Answer(plugin::PluginResponse* resp) {
    SetHeader(resp->mutable_headers());
    resp->set_body(Config("body"));
  }

  pontrel::plugins::sdk::Host& host_;
  std::mutex mu_;
  std::map<std::string, int> calls_;         // guarded by mu_
  std::map<std::string, std::string> seen_;  // guarded by mu_
  std::map<std::string, std::string> config_;  // guarded by mu_
  int broker_code_ = -1;                       // guarded by mu_
  std::shared_ptr<grpc::Channel> broker_channel_;  // guarded by mu_
  std::string broker_message_;                 // guarded by mu_
};

}  // namespace

int main() {
  if (const char* log = std::getenv("FAKE_PLUGIN_START_LOG")) {
    int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::string line = std::to_string(::getpid()) + "\n";
      ssize_t ignored = ::write(fd, line.data(), line.size());
      (void)ignored;
      ::close(fd);
    }
  }
  if (HasMode("exit")) {
    std::fprintf(stderr, "fake plugin: exiting as told\n");
    return 3;
  }
  if (HasMode("bad_line") || HasMode("wrong_app") || HasMode("silent")) {
    if (HasMode("silent")) {
    } else if (HasMode("bad_line")) {
      std::printf("this is not a handshake\n");
    } else {
      std::printf("1|2|unix|/tmp/none.sock|grpc|\n");
    }
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return pontrel::plugins::sdk::Serve({
      .make_service =
          [](pontrel::plugins::sdk::Host& host) -> std::unique_ptr<grpc::Service> {
        return std::make_unique<FakePlugin>(host);
      },
      .serve_stdio = HasMode("stdio"),
      .ignore_shutdown_for_test = HasMode("ignore_shutdown"),
  });
}
