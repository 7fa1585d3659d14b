/*
 * Builds a Vertex model from a list of options and serves chat generation and embeddings with it.
 * New applies the options over the defaults, opens one Google client and hands that same client to
 * the PaLM client. Generation then runs through the shared Generate function on client_, while
 * embeddings go through palm_.
 */
#include "quillet/llms/googleai/vertex/vertex.h"

#include "platform/text/format.h"

namespace pontrel::quillet::llms::googleai::vertex {

namespace g = platform::google;

Result<std::unique_ptr<Vertex>> New(std::vector<Option> options) {
  Options opts = DefaultOptions();
  // Options run in the order given, so of two that set the same field the later one wins.
  for (const Option& o : options) o(opts);
  g::VertexOptions vo;
  vo.project = opts.CloudProject;
  vo.location = opts.CloudLocation;
  for (const ClientOption& o : opts.ClientOptions) {
    if (const auto* key = std::get_if<APIKeyOption>(&o)) {
      vo.api_key = key->key;
    } else if (const auto* http = std::get_if<HTTPClientOption>(&o)) {
      vo.http_client = http->client;
    } else if (const auto* ep = std::get_if<EndpointOption>(&o)) {
      vo.endpoint = ep->endpoint;
    } else if (const auto* check = std::get_if<ConnectCheckOption>(&o)) {
      vo.connect_check = check->check;
    }
  }
  // Default credentials are looked up only when no key was given. A host without them can
  // therefore still build a model with an API key, while without a key a failed lookup ends
  // construction.
  if (vo.api_key.empty()) {
    auto tokens = g::NewDefaultTokenSource();
    if (!tokens) return Fail(tokens.error());
    vo.tokens = std::move(*tokens);
  }
  auto client = g::NewVertexClient(std::move(vo));
  if (!client) return Fail(client.error());
  auto palm = palmclient::New(*client, opts.CloudProject, opts.CloudLocation,
                              {palmclient::WithEmbeddingModelName(opts.DefaultEmbeddingModel)});
  if (!palm) return Fail(palm.error());
  auto model = std::unique_ptr<Vertex>(new Vertex());
  // The moves come last because palmclient::New above still reads *client and opts.
  model->client_ = std::move(*client);
  model->palm_ = std::move(*palm);
  model->opts_ = std::move(opts);
  return model;
}

boost::asio::awaitable<Result<std::string>> Vertex::Call(std::string prompt,
                                                         std::vector<CallOption> options) {
  co_return co_await GenerateFromSinglePrompt(*this, std::move(prompt), std::move(options));
}

boost::asio::awaitable<Result<ContentResponse>> Vertex::GenerateContent(
    std::vector<MessageContent> messages, std::vector<CallOption> options) {
  co_return co_await Generate(*client_, opts_, true, std::move(messages), std::move(options),
                              nullptr);
}

boost::asio::awaitable<Result<std::vector<embeddings::Vector>>> Vertex::CreateEmbedding(
    std::vector<std::string> texts) {
  // The count is taken before the move below, since a moved-from vector can't tell how many texts
  // were asked for.
  const size_t count = texts.size();
  palmclient::EmbeddingRequest request{std::move(texts)};
  auto vectors = co_await palm_->CreateEmbedding(request);
  if (!vectors) co_return Fail(vectors.error());
  if (vectors->empty()) co_return Fail("empty response");
  if (vectors->size() != count) {
    co_return Fail(platform::text::Sprintf("returned %d embeddings for %d texts", vectors->size(),
                                           count));
  }
  co_return std::move(*vectors);
}

}  // namespace pontrel::quillet::llms::googleai::vertex
