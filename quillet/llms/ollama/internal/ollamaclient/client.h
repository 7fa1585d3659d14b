#pragma once
// A small client of Ollama's native HTTP API: chat, embeddings and pull.
// Chat and pull answers come as newline-delimited JSON, one object a line;
// embeddings as one object. The base URL may name an Ollama server or
// anything that forwards its API. A Client is immutable and thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>

#include "platform/base/error.h"
#include "platform/json/fields.h"
#include "quillet/httputil/doer.h"

namespace pontrel::quillet::llms::ollama::internal::ollamaclient {

struct Message {
  std::string role;
  std::string content;
  std::vector<platform::json::Bytes> images;  // raw bytes, base64 on the wire
};
BOOST_DESCRIBE_STRUCT(Message, (), (role, content, images))
PONTREL_JSON_FIELDS(Message, {"images", platform::json::kOmitEmpty})

struct Runner {
  int64_t num_ctx = 0, num_batch = 0, num_gqa = 0, num_gpu = 0, main_gpu = 0, num_thread = 0;
  float rope_frequency_base = 0, rope_frequency_scale = 0;
  bool logits_all = false, vocab_only = false, use_mmap = false, use_mlock = false,
       embedding_only = false, numa = false, f16_kv = false, low_vram = false;
};
BOOST_DESCRIBE_STRUCT(Runner, (),
                      (num_ctx, num_batch, num_gqa, num_gpu, main_gpu, num_thread,
                       rope_frequency_base, rope_frequency_scale, logits_all, vocab_only,
                       use_mmap, use_mlock, embedding_only, numa, f16_kv, low_vram))
PONTREL_JSON_FIELDS(Runner, {"num_ctx", platform::json::kOmitEmpty},
                    {"num_batch", platform::json::kOmitEmpty},
                    {"num_gqa", platform::json::kOmitEmpty}, {"num_gpu", platform::json::kOmitEmpty},
                    {"main_gpu", platform::json::kOmitEmpty},
                    {"num_thread", platform::json::kOmitEmpty},
                    {"rope_frequency_base", platform::json::kOmitEmpty},
                    {"rope_frequency_scale", platform::json::kOmitEmpty},
                    {"logits_all", platform::json::kOmitEmpty},
                    {"vocab_only", platform::json::kOmitEmpty},
                    {"use_mmap", platform::json::kOmitEmpty},
                    {"use_mlock", platform::json::kOmitEmpty},
                    {"embedding_only", platform::json::kOmitEmpty},
                    {"numa", platform::json::kOmitEmpty}, {"f16_kv", platform::json::kOmitEmpty},
                    {"low_vram", platform::json::kOmitEmpty})

// The "options" object. Every member but "temperature" is left out at zero.
struct Options {
  std::vector<std::string> stop;
  Runner runner;
  int64_t repeat_last_n = 0, seed = 0, top_k = 0, num_keep = 0, mirostat = 0, num_predict = 0;
  float temperature = 0, typical_p = 0, repeat_penalty = 0, presence_penalty = 0,
        frequency_penalty = 0, tfs_z = 0, mirostat_tau = 0, mirostat_eta = 0, top_p = 0;
  bool penalize_newline = false, think = false;
};
BOOST_DESCRIBE_STRUCT(Options, (),
                      (stop, runner, repeat_last_n, seed, top_k, num_keep, mirostat, num_predict,
                       temperature, typical_p, repeat_penalty, presence_penalty,
                       frequency_penalty, tfs_z, mirostat_tau, mirostat_eta, top_p,
                       penalize_newline, think))
PONTREL_JSON_FIELDS(Options, {"stop", platform::json::kOmitEmpty},
                    {"runner", platform::json::kInline},
                    {"repeat_last_n", platform::json::kOmitEmpty},
                    {"seed", platform::json::kOmitEmpty}, {"top_k", platform::json::kOmitEmpty},
                    {"num_keep", platform::json::kOmitEmpty},
                    {"mirostat", platform::json::kOmitEmpty},
                    {"num_predict", platform::json::kOmitEmpty},
                    {"typical_p", platform::json::kOmitEmpty},
                    {"repeat_penalty", platform::json::kOmitEmpty},
                    {"presence_penalty", platform::json::kOmitEmpty},
                    {"frequency_penalty", platform::json::kOmitEmpty},
                    {"tfs_z", platform::json::kOmitEmpty},
                    {"mirostat_tau", platform::json::kOmitEmpty},
                    {"mirostat_eta", platform::json::kOmitEmpty},
                    {"top_p", platform::json::kOmitEmpty},
                    {"penalize_newline", platform::json::kOmitEmpty},
                    {"think", platform::json::kOmitEmpty})

struct ChatRequest {
  std::string model;
  std::vector<Message> messages;
  bool stream = false;
  std::string format;
  std::string keep_alive;
  Options options;
};
BOOST_DESCRIBE_STRUCT(ChatRequest, (), (model, messages, stream, format, keep_alive, options))
PONTREL_JSON_FIELDS(ChatRequest, {"stream", platform::json::kOmitEmpty},
                    {"keep_alive", platform::json::kOmitEmpty})

// Durations in nanoseconds.
struct Metrics {
  int64_t total_duration = 0, load_duration = 0, prompt_eval_count = 0, prompt_eval_duration = 0,
          eval_count = 0, eval_duration = 0;
};
BOOST_DESCRIBE_STRUCT(Metrics, (),
                      (total_duration, load_duration, prompt_eval_count, prompt_eval_duration,
                       eval_count, eval_duration))
PONTREL_JSON_FIELDS(Metrics, {"total_duration", platform::json::kOmitEmpty},
                    {"load_duration", platform::json::kOmitEmpty},
                    {"prompt_eval_count", platform::json::kOmitEmpty},
                    {"prompt_eval_duration", platform::json::kOmitEmpty},
                    {"eval_count", platform::json::kOmitEmpty},
                    {"eval_duration", platform::json::kOmitEmpty})

struct ChatResponse {
  std::string model;
  std::string created_at;  // RFC 3339, kept as sent
  std::optional<Message> message;
  bool done = false;
  Metrics metrics;
};
BOOST_DESCRIBE_STRUCT(ChatResponse, (), (model, created_at, message, done, metrics))
PONTREL_JSON_FIELDS(ChatResponse, {"metrics", platform::json::kInline})

struct EmbeddingRequest {
  std::string model;
  std::string input;
  Options options;
  std::string keep_alive;
};
BOOST_DESCRIBE_STRUCT(EmbeddingRequest, (), (model, input, options, keep_alive))
PONTREL_JSON_FIELDS(EmbeddingRequest, {"keep_alive", platform::json::kOmitEmpty})

struct EmbeddingResponse {
  std::vector<std::vector<float>> embeddings;
};
BOOST_DESCRIBE_STRUCT(EmbeddingResponse, (), (embeddings))

struct PullRequest {
  std::string model;
  bool stream = false;
};
BOOST_DESCRIBE_STRUCT(PullRequest, (), (model, stream))
PONTREL_JSON_FIELDS(PullRequest, {"stream", platform::json::kOmitEmpty})

struct PullResponse {
  std::string status, digest;
  int64_t total = 0, completed = 0;
  double percent = 0;
  std::string error;
};
BOOST_DESCRIBE_STRUCT(PullResponse, (), (status, digest, total, completed, percent, error))

// A one-prompt generation. "stream" is written as null when unset, which
// the server reads as true.
struct GenerateRequest {
  std::string model;
  std::string prompt;
  std::string system;
  std::string template_;  // "template"
  std::vector<int64_t> context;
  std::optional<bool> stream;
  std::string keep_alive;
  Options options;
};
BOOST_DESCRIBE_STRUCT(GenerateRequest, (),
                      (model, prompt, system, template_, context, stream, keep_alive, options))
PONTREL_JSON_FIELDS(GenerateRequest, {"template_", "template", 0},
                    {"context", platform::json::kOmitEmpty},
                    {"keep_alive", platform::json::kOmitEmpty})

struct GenerateResponse {
  std::string created_at;
  std::string model;
  std::string response;
  std::vector<int64_t> context;
  Metrics metrics;
  bool done = false;
};
BOOST_DESCRIBE_STRUCT(GenerateResponse, (), (created_at, model, response, context, metrics, done))
PONTREL_JSON_FIELDS(GenerateResponse, {"context", platform::json::kOmitEmpty},
                    {"metrics", platform::json::kInline})

// The metrics block a generation ends with, one line per value above zero:
// "total duration:       1.5s", "prompt eval rate:     12.34 tokens/s", ...
std::string SummaryText(const Metrics& metrics);
// SummaryText of the answer's metrics, written to standard error.
void Summary(const GenerateResponse& response);

// An error answer of the server, and the JSON shape of its body.
struct StatusError {
  std::string status;         // "status"
  std::string error_message;  // "error"
  int64_t status_code = 0;    // "code"
  // "status: message", the one that is set, or a generic text.
  std::string Text() const;
};
BOOST_DESCRIBE_STRUCT(StatusError, (), (status, error_message, status_code))
PONTREL_JSON_FIELDS(StatusError, {"status", platform::json::kOmitEmpty},
                    {"error_message", "error"},
                    {"status_code", "code", platform::json::kOmitEmpty})

inline constexpr size_t kMaxLineBytes = 512000;

class Client {
 public:
  // `base_url` is "scheme://host[:port][/prefix]"; a null `http` uses the
  // library's default client.
  Client(std::string base_url, std::shared_ptr<httputil::Doer> http);

  const std::string& base_url() const { return base_url_; }

  // POST /api/chat. Streaming requests hand every line to `callback` as
  // it arrives; otherwise `callback` gets one answer holding the whole text
  // once a line says "done".
  boost::asio::awaitable<Status> GenerateChat(const ChatRequest& request,
                                              std::function<Status(ChatResponse&)> callback) const;
  // POST /api/generate. A null request fails with "request cannot be nil".
  // With "stream" unset or true every line goes to `callback`; with it
  // false `callback` gets the line that says "done", its "response"
  // replaced by all the lines' texts joined.
  boost::asio::awaitable<Status> Generate(
      const GenerateRequest* request, std::function<Status(GenerateResponse&)> callback) const;
  // POST /api/embed.
  boost::asio::awaitable<Result<EmbeddingResponse>> CreateEmbedding(
      const EmbeddingRequest& request) const;
  // POST /api/pull, always streamed. Errors: "error during pull: <cause>",
  // "pull failed: <server text>".
  boost::asio::awaitable<Status> Pull(PullRequest request) const;

  // The base path joined with `path` and cleaned (prefixes kept).
  std::string URL(std::string_view path) const;

 private:
  boost::asio::awaitable<Status> Stream(std::string_view path, std::string body,
                                        std::function<Status(std::string_view)> on_line) const;

  std::string base_url_;  // scheme://authority
  std::string base_path_;
  std::shared_ptr<httputil::Doer> http_;
};

// The base URL from OLLAMA_HOST: "http://127.0.0.1:11434" when unset; a
// value without a port gets 11434 on that address (or on 127.0.0.1 when
// the value is not an IP address).
std::string BaseURLFromHost(std::string_view ollama_host);
std::string BaseURLFromEnvironment();

// Checks that `url` is an absolute URL; returns it without a trailing
// slash. Errors: "invalid server URL: <url>".
Result<std::string> ParseServerURL(std::string_view url);

// A client over `base_url` (from the environment when absent).
Client NewClient(std::optional<std::string> base_url, std::shared_ptr<httputil::Doer> http);

}  // namespace pontrel::quillet::llms::ollama::internal::ollamaclient
