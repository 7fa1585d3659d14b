#pragma once
// A fake edge for tests: the hub-spoke client stub over a real loopback
// channel, with the bearer token on every call and a stream whose frames
// are read on a thread of their own, so that tests wait with deadlines.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "proto/config_sync.grpc.pb.h"

namespace pontrel::internal::grpc::testing {

class TestEdgeStream {
 public:
  TestEdgeStream(::pontrel::ConfigurationSyncService::Stub& stub, const std::string& authorization) {
    if (!authorization.empty()) ctx_.AddMetadata("authorization", authorization);
    ctx_.AddMetadata("x-test", "1");
    rw_ = stub.SubscribeToChanges(&ctx_);
    reader_ = std::thread([this] {
      ::pontrel::ControlMessage m;
      while (rw_->Read(&m)) {
        std::lock_guard lock(mu_);
        frames_.push_back(m);
        cv_.notify_all();
      }
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~TestEdgeStream() { (void)Finish(); }

  bool Send(const ::pontrel::EdgeMessage& m) { return rw_->Write(m); }
  bool Register(const std::string& edge_id) {
    ::pontrel::EdgeMessage m;
    m.mutable_registration()->set_edge_id(edge_id);
    return Send(m);
  }
  bool Heartbeat(const std::string& edge_id) {
    ::pontrel::EdgeMessage m;
    m.mutable_heartbeat()->set_edge_id(edge_id);
    return Send(m);
  }

  // The next frame from the control side, or none within `timeout`.
  std::optional<::pontrel::ControlMessage> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [this] { return !frames_.empty() || ended_; });
    if (frames_.empty()) return std::nullopt;
    ::pontrel::ControlMessage m = std::move(frames_.front());
    frames_.pop_front();
    return m;
  }

  // True once the control side ended the stream (within `timeout`).
  bool WaitEnded(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return ended_; });
  }

  // Closes the edge's side and returns the call's status.
  ::grpc::Status Finish() {
    if (finished_) return status_;
    finished_ = true;
    {
      std::unique_lock lock(mu_);
      if (!ended_) {
        lock.unlock();
        rw_->WritesDone();
      }
    }
    if (!WaitEnded(std::chrono::seconds(10))) ctx_.TryCancel();
    reader_.join();
    status_ = rw_->Finish();
    return status_;
  }

 private:
  ::grpc::ClientContext ctx_;
  std::unique_ptr<::grpc::ClientReaderWriter<::pontrel::EdgeMessage, ::pontrel::ControlMessage>> rw_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<::pontrel::ControlMessage> frames_;  // guarded by mu_
  bool ended_ = false;                            // guarded by mu_
  std::thread reader_;
  bool finished_ = false;
  ::grpc::Status status_;
};

class TestEdge {
 public:
  TestEdge(uint16_t port, std::string token)
      : authorization_(token.empty() ? "" : "Bearer " + token),
        channel_(::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                       ::grpc::InsecureChannelCredentials())),
        stub_(::pontrel::ConfigurationSyncService::NewStub(channel_)) {}

  // A context with the edge's authorization (or `authorization` when given;
  // "-" sends none).
  std::unique_ptr<::grpc::ClientContext> Context(const std::string& authorization = "") const {
    auto ctx = std::make_unique<::grpc::ClientContext>();
    const std::string& value = authorization.empty() ? authorization_ : authorization;
    if (value != "-" && !value.empty()) ctx->AddMetadata("authorization", value);
    ctx->AddMetadata("x-test", "1");
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    return ctx;
  }

  ::pontrel::ConfigurationSyncService::Stub& stub() { return *stub_; }

  // Registers with a valid request; the answer lands in `out` when given.
  ::grpc::Status Register(const std::string& edge_id, const std::string& ns = "",
                          ::pontrel::EdgeRegistrationResponse* out = nullptr,
                          const std::string& version = "1.0.0") {
    ::pontrel::EdgeRegistrationRequest req;
    req.set_edge_id(edge_id);
    req.set_edge_namespace(ns);
    req.set_version(version);
    req.mutable_health();
    ::pontrel::EdgeRegistrationResponse resp;
    auto ctx = Context();
    ::grpc::Status s = stub_->RegisterEdge(ctx.get(), req, &resp);
    if (out != nullptr) *out = resp;
    return s;
  }

  std::unique_ptr<TestEdgeStream> OpenStream(const std::string& authorization = "") {
    return std::make_unique<TestEdgeStream>(*stub_, authorization.empty() ? authorization_ : authorization);
  }

  // Registers, opens the stream and attaches it; the registration answer
  // has been read.
  std::unique_ptr<TestEdgeStream> Connect(const std::string& edge_id, const std::string& ns = "") {
    if (!Register(edge_id, ns).ok()) return nullptr;
    auto stream = OpenStream();
    stream->Register(edge_id);
    auto answer = stream->Next();
    if (!answer || !answer->has_registration_response()) return nullptr;
    return stream;
  }

 private:
  std::string authorization_;
  std::shared_ptr<::grpc::Channel> channel_;
  std::unique_ptr<::pontrel::ConfigurationSyncService::Stub> stub_;
};

}  // namespace pontrel::internal::grpc::testing
