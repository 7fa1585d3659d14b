/*
 * Finds the API token, builds the Hugging Face model and maps the generic model calls onto the
 * inference client. New starts from the token found in the environment, lets the options override
 * it and then creates the client that the LLM keeps. GenerateContent sends one prompt and returns
 * one choice, and CreateEmbedding checks that there are as many vectors as texts.
 */
#include "quillet/llms/huggingface/huggingface_llm.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/json/value.hpp>

namespace pontrel::quillet::llms::huggingface {
namespace {

namespace hc = internal::huggingfaceclient;

// An unset variable and an empty one look the same to the caller.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// For "  from-path\n" b is 2 and e is 10, so nine characters from index 2 remain. Text that is all
// whitespace gives an empty string.
std::string Trim(std::string s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// The first three variables count as soon as they are set, even to an empty value; only HOME must
// be non-empty. The result is a path to try, and the file need not exist.
std::string TokenPath() {
  if (const char* p = std::getenv("HF_TOKEN_PATH")) return p;
  if (const char* p = std::getenv("HF_HOME")) return std::string(p) + "/token";
  if (const char* p = std::getenv("XDG_CACHE_HOME")) return std::string(p) + "/huggingface/token";
  std::string home = Env("HOME");
  if (home.empty()) return {};
  return home + "/.cache/huggingface/token";
}

}  // namespace

Option WithToken(std::string token) {
  // The captured value is copied, not moved, into the options, so one Option can be applied more
  // than once. The other setters do the same.
  return [token = std::move(token)](Options& o) { o.token = token; };
}
Option WithModel(std::string model) {
  return [model = std::move(model)](Options& o) { o.model = model; };
}
Option WithURL(std::string url) {
  return [url = std::move(url)](Options& o) { o.url = url; };
}
Option WithHTTPClient(std::shared_ptr<httputil::Doer> client) {
  return [client = std::move(client)](Options& o) { o.http_client = client; };
}
Option WithInferenceProvider(std::string provider) {
  return [provider = std::move(provider)](Options& o) { o.provider = provider; };
}

std::string TokenFromEnvironment() {
  if (std::string t = Env("HF_TOKEN"); !t.empty()) return t;
  if (std::string t = Env("HUGGINGFACEHUB_API_TOKEN"); !t.empty()) return t;
  const std::string path = TokenPath();
  if (path.empty()) return {};
  std::ifstream file(path, std::ios::binary);
  // A file that can't be opened counts as no token, which New then reports as missing.
  if (!file) return {};
  std::ostringstream contents;
  contents << file.rdbuf();
  return Trim(contents.str());
}

Result<std::unique_ptr<LLM>> New(const std::vector<Option>& options) {
  Options o;
  // Set before the options run, so WithToken wins over the environment. An empty WithToken clears
  // a token found there and makes New fail.
  o.token = TokenFromEnvironment();
  for (const Option& option : options) {
    if (option) option(o);
  }
  if (o.token.empty()) return Fail(std::string(kErrMissingToken));
  // Done after all options have run, so a provider replaces a URL from WithURL whatever their
  // order.
  if (!o.provider.empty()) o.url = std::string(kProviderRouterURL);
  std::vector<hc::ClientOption> client_options;
  if (o.http_client) client_options.push_back(hc::WithHTTPClient(o.http_client));
  if (!o.provider.empty()) client_options.push_back(hc::WithProvider(o.provider));
  auto client = hc::New(o.token, o.model, o.url, client_options);
  if (!client) return Fail(client.error());
  return std::make_unique<LLM>(std::move(*client));
}

boost::asio::awaitable<Result<std::string>> LLM::Call(std::string prompt,
                                                      std::vector<CallOption> options) {
  co_return co_await GenerateFromSinglePrompt(*this, std::move(prompt), std::move(options));
}

boost::asio::awaitable<Result<ContentResponse>> LLM::GenerateContent(
    std::vector<MessageContent> messages, std::vector<CallOption> options) {
  // Only the first text reaches the vendor: refuse what would send nothing
  // meaningful rather than an empty prompt.
  if (messages.empty() || messages.front().parts.empty()) {
    co_return Fail("huggingface: the first message must start with a text part");
  }
  // get_if yields null when the part holds another kind of content, such as an image.
  const auto* text = std::get_if<TextContent>(&messages.front().parts.front());
  if (text == nullptr) co_return Fail("huggingface: the first message must start with a text part");
  const CallOptions opts = ApplyCallOptions(options);
  // Only the options copied here reach the client. Others, such as a token limit or stop words,
  // have no effect on the request.
  hc::InferenceRequest request;
  request.model = client_.model();
  request.prompt = text->text;
  request.task = "text-generation";
  request.temperature = opts.temperature;
  request.top_p = opts.top_p;
  request.top_k = opts.top_k;
  request.min_length = opts.min_length;
  request.max_length = opts.max_length;
  request.repetition_penalty = opts.repetition_penalty;
  request.seed = opts.seed;
  auto answer = co_await client_.RunInference(request);
  if (!answer) co_return Fail(answer.error());
  ContentResponse response;
  response.choices.push_back(ContentChoice{.content = std::move(answer->text)});
  co_return response;
}

boost::asio::awaitable<Result<std::vector<std::vector<float>>>> LLM::CreateEmbedding(
    std::vector<std::string> texts, std::string model, std::string task) const {
  hc::EmbeddingRequest request;
  request.options = {{"use_gpu", false}, {"wait_for_model", true}};
  // Copied instead of moved, because the size of texts is compared with the answer below.
  request.inputs = texts;
  auto vectors = co_await client_.CreateEmbedding(model, task, request);
  if (!vectors) co_return Fail(vectors.error());
  if (vectors->empty()) co_return Fail(std::string(kErrEmptyResponse));
  if (vectors->size() != texts.size()) co_return Fail(std::string(kErrUnexpectedResponseLength));
  co_return std::move(*vectors);
}

}  // namespace pontrel::quillet::llms::huggingface
