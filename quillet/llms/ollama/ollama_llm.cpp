/*
 * Turns library messages and call options into Ollama chat requests, gathers the answer chunks
 * into one choice with token counts, and embeds texts. New applies the options to a plain struct,
 * checks the server URL and builds the client; a call then starts from those stored options and
 * lays its own on top. A generation pulls the model if configured, converts the messages, sends
 * the chat, and then consults the cache, so a hit changes the reported info and not the request.
 */
#include "quillet/llms/ollama/ollama_llm.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include <boost/json/value.hpp>

#include "platform/text/format.h"

namespace pontrel::quillet::llms::ollama {
namespace {

namespace oc = internal::ollamaclient;

// An unknown role maps to an empty string rather than an error, so the message is still sent.
std::string OllamaRole(std::string_view role) {
  if (role == kRoleAI) return "assistant";
  if (role == kRoleHuman || role == kRoleGeneric) return "user";
  if (role == kRoleSystem) return "system";
  if (role == kRoleFunction) return "function";
  if (role == kRoleTool) return "tool";
  return "";
}

// Ollama takes one content string beside a list of images, so a second text part is refused
// instead of overwriting the first. The images keep their order.
Result<oc::Message> ToOllama(const MessageContent& message) {
  oc::Message out;
  out.role = OllamaRole(message.role);
  bool have_text = false;
  for (const ContentPart& part : message.parts) {
    if (const auto* text = std::get_if<TextContent>(&part)) {
      if (have_text) return Fail("expecting a single Text content");
      have_text = true;
      out.content = text->text;
    } else if (const auto* binary = std::get_if<BinaryContent>(&part)) {
      platform::json::Bytes bytes;
      bytes.assign(binary->data.begin(), binary->data.end());
      out.images.push_back(std::move(bytes));
    } else {
      return Fail("only support Text and BinaryContent parts right now");
    }
  }
  return out;
}

}  // namespace

// ---- ContextCache ----------------------------------------------------------

ContextCache::ContextCache(size_t max_size, std::chrono::nanoseconds ttl, Clock clock)
    : max_size_(max_size), ttl_(ttl), clock_(clock ? std::move(clock) : [] {
        return std::chrono::system_clock::now();
      }) {}

// Images are left out of the hash, so two conversations that differ only in their images share a
// key.
std::string ContextCache::Key(const std::vector<MessageContent>& messages) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (const MessageContent& m : messages) {
    EVP_DigestUpdate(ctx, m.role.data(), m.role.size());
    for (const ContentPart& part : m.parts) {
      if (const auto* text = std::get_if<TextContent>(&part)) {
        EVP_DigestUpdate(ctx, text->text.data(), text->text.size());
      }
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  // Eight digest bytes give 16 digits: a byte 0x71 adds "7" from its high half, then "1" from its
  // low half.
  for (unsigned i = 0; i < 8; ++i) {
    key += kHex[digest[i] >> 4];
    key += kHex[digest[i] & 15];
  }
  return key;
}

std::optional<CacheEntry> ContextCache::Get(const std::vector<MessageContent>& messages) {
  const std::string key = Key(messages);
  // Exclusive although this is a lookup, because a hit updates last_accessed and access_count.
  std::unique_lock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  const auto now = clock_();
  // Age counts from created_at, so hits do not prolong an entry's life. A stale entry stays in the
  // map until a Put for the same conversation replaces it or eviction drops it.
  if (now - it->second.created_at > ttl_) return std::nullopt;
  it->second.last_accessed = now;
  ++it->second.access_count;
  return it->second;
}

void ContextCache::Put(const std::vector<MessageContent>& messages, int64_t context_tokens) {
  const std::string key = Key(messages);
  std::unique_lock lock(mu_);
  // Room is made before the insert: with max_size_ 3 and three fresh entries one goes, and a new
  // key brings the size back to 3.
  if (entries_.size() >= max_size_) EvictLocked();
  const auto now = clock_();
  entries_[key] = CacheEntry{messages, context_tokens, now, now, 1};
}

// The caller holds mu_ exclusively. Stale entries go first; the least recently accessed one goes
// only if that left no room.
void ContextCache::EvictLocked() {
  const auto now = clock_();
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.created_at > ttl_; });
  // With max_size_ 0 the size test alone would not return on an empty map, and the erase below
  // would be given end().
  if (entries_.empty() || entries_.size() < max_size_) return;
  auto oldest = entries_.begin();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.last_accessed < oldest->second.last_accessed) oldest = it;
  }
  entries_.erase(oldest);
}

size_t ContextCache::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

// ---- LLM -------------------------------------------------------------------

Option WithServerURL(std::string url) {
  return [url = std::move(url)](Options& o) { o.server_url = url; };
}
Option WithModel(std::string model) {
  return [model = std::move(model)](Options& o) { o.model = model; };
}
Option WithHTTPClient(std::shared_ptr<httputil::Doer> client) {
  return [client = std::move(client)](Options& o) { o.http_client = client; };
}

LLM::LLM(Options options, oc::Client client)
    : options_(std::move(options)), client_(std::move(client)) {}

// Options run in order, so a later one overwrites what an earlier one set. Empty functions are
// skipped, since calling one would throw.
Result<std::unique_ptr<LLM>> New(const std::vector<Option>& options) {
  Options o;
  for (const Option& option : options) {
    if (option) option(o);
  }
  std::optional<std::string> base;
  if (o.server_url) {
    auto parsed = oc::ParseServerURL(*o.server_url);
    if (!parsed) return Fail(parsed.error());
    base = std::move(*parsed);
  }
  oc::Client client = oc::NewClient(std::move(base), o.http_client);
  return std::make_unique<LLM>(std::move(o), std::move(client));
}

// Matches substrings of the configured name, not of a model named in one call: "DeepSeek-R1:7b"
// contains "deepseek-r1".
bool LLM::SupportsReasoning() const {
  std::string lower = options_.model;
  // std::tolower is undefined for most negative values, which a plain char may hold, hence the
  // unsigned char parameter.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view needle : {"deepseek-r1", "qwq", "reasoning", "thinking"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

boost::asio::awaitable<Result<std::string>> LLM::Call(std::string prompt,
                                                      std::vector<CallOption> options) {
  co_return co_await GenerateFromSinglePrompt(*this, std::move(prompt), std::move(options));
}

boost::asio::awaitable<Status> LLM::PullModel(const std::string& model) const {
  // A named request: g++ 12 destroys a temporary argument of co_await twice.
  oc::PullRequest request{model, true};
  co_return co_await client_.Pull(request);
}

boost::asio::awaitable<Result<ContentResponse>> LLM::GenerateContent(
    std::vector<MessageContent> messages, std::vector<CallOption> options) {
  co_return co_await GenerateContentWithCache(std::move(messages), std::move(options), nullptr);
}

boost::asio::awaitable<Result<ContentResponse>> LLM::GenerateContentWithCache(
    std::vector<MessageContent> messages, std::vector<CallOption> call_options,
    ContextCache* cache) {
  const CallOptions opts = ApplyCallOptions(call_options);
  const std::string model = opts.model.empty() ? options_.model : opts.model;
  if (options_.pull_model) {
    auto pulled = co_await PullModel(model);
    if (!pulled) co_return Fail(Wrap(kErrPullError, pulled.error()));
  }

  oc::ChatRequest request;
  request.model = model;
  for (const MessageContent& m : messages) {
    auto converted = ToOllama(m);
    if (!converted) co_return Fail(converted.error());
    request.messages.push_back(std::move(*converted));
  }
  oc::Options& o = request.options;
  // The configured options are the base, and the fields below are overwritten even when the call
  // left them at their defaults. A configured num_ctx survives, while a configured temperature of
  // 0.8 is sent as 0 if the call names none.
  o = options_.ollama_options;
  o.num_predict = opts.max_tokens;
  o.temperature = static_cast<float>(opts.temperature);
  o.stop = opts.stop_words;
  o.top_k = opts.top_k;
  o.top_p = static_cast<float>(opts.top_p);
  o.seed = opts.seed;
  o.repeat_penalty = static_cast<float>(opts.repetition_penalty);
  o.frequency_penalty = static_cast<float>(opts.frequency_penalty);
  o.presence_penalty = static_cast<float>(opts.presence_penalty);
  if (auto it = opts.metadata.find(kThinkingConfigKey); it != opts.metadata.end()) {
    // A mode of "none" leaves think at its configured value; it does not switch it off.
    if (const auto* thinking = std::get_if<ThinkingConfig>(&it->second);
        thinking != nullptr && thinking->mode != "none") {
      o.think = true;
    }
  }
  request.format = opts.json_mode ? "json" : options_.format;
  request.stream = static_cast<bool>(opts.streaming_func);
  request.keep_alive = options_.keep_alive;

  oc::ChatResponse final_answer;
  std::string text;
  auto sent = co_await client_.GenerateChat(request, [&](oc::ChatResponse& chunk) -> Status {
    if (opts.streaming_func && chunk.message) {
      auto streamed = opts.streaming_func(chunk.message->content);
      if (!streamed) return Fail(streamed.error());
    }
    if (chunk.message) text += chunk.message->content;
    // Without streaming each chunk rewrites final_answer with the text so far, so the last one
    // wins: "Hel", then "Hello". With streaming only a done chunk fills it, so a stream without
    // one yields empty text and zero counts.
    if (!request.stream || chunk.done) {
      final_answer = chunk;
      final_answer.message = oc::Message{"assistant", text, {}};
    }
    return {};
  });
  if (!sent) co_return Fail(sent.error());

  ContentChoice choice;
  if (final_answer.message) choice.content = final_answer.message->content;
  const int64_t completion = final_answer.metrics.eval_count;
  const int64_t prompt = final_answer.metrics.prompt_eval_count;
  GenerationInfo& info = choice.generation_info;
  info["CompletionTokens"] = Int{completion};
  info["PromptTokens"] = Int{prompt};
  info["TotalTokens"] = Int{completion + prompt};
  info["ThinkingContent"] = std::string();
  info["ThinkingTokens"] = Int{0};
  if (request.options.think && SupportsReasoning()) info["ThinkingEnabled"] = true;
  if (cache != nullptr) {
    // A hit reports the prompt tokens stored by an earlier answer and leaves that number alone. A
    // miss stores this answer's count and reports 0.
    if (auto hit = cache->Get(messages)) {
      info["CachedTokens"] = Int{hit->context_tokens};
      info["CacheHit"] = true;
    } else {
      cache->Put(messages, prompt);
      info["CachedTokens"] = Int{0};
      info["CacheHit"] = false;
    }
  }
  ContentResponse response;
  response.choices.push_back(std::move(choice));
  co_return response;
}

boost::asio::awaitable<Result<std::vector<embeddings::Vector>>> LLM::CreateEmbedding(
    std::vector<std::string> texts) {
  if (options_.pull_model) {
    auto pulled = co_await PullModel(options_.model);
    if (!pulled) co_return Fail(pulled.error());
  }
  std::vector<embeddings::Vector> vectors;
  for (std::string& text : texts) {
    oc::EmbeddingRequest request;
    request.model = options_.model;
    // Moving a string out leaves the vector's length unchanged, so texts.size() still counts the
    // inputs below.
    request.input = std::move(text);
    request.keep_alive = options_.keep_alive;
    auto answer = co_await client_.CreateEmbedding(request);
    if (!answer) co_return Fail(answer.error());
    if (answer->embeddings.empty()) co_return Fail(std::string(kErrEmptyResponse));
    for (auto& v : answer->embeddings) vectors.push_back(std::move(v));
  }
  // Totals are compared: two texts answered with one and two vectors give 3 against 2 and fail.
  if (vectors.size() != texts.size()) co_return Fail(std::string(kErrIncompleteEmbedding));
  co_return vectors;
}

}  // namespace pontrel::quillet::llms::ollama
