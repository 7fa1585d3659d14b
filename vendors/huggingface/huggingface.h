#pragma once
// The adapter of LLMs whose vendor is "huggingface". Hugging Face answers
// carry no usage figures, so the analysis estimates token counts from the
// request and answer texts. Streaming is refused. Stateless.

#include <memory>
#include <string>
#include <string_view>

#include "quillet/embeddings/embedder.h"
#include "quillet/llms/huggingface/huggingface_llm.h"
#include "vendors/provider.h"

namespace pontrel::vendors::huggingface {

std::unique_ptr<VendorProvider> New();

// The model a request path names: the segment after
// "/pipeline/feature-extraction/", else after "/models/", else
// "huggingface-unspecified".
std::string ModelFromPath(std::string_view path);

// Makes the Hugging Face model an embedder client for one model.
class HFWrapper final : public quillet::embeddings::EmbedderClient {
 public:
  HFWrapper(std::shared_ptr<quillet::llms::huggingface::LLM> llm, std::string model_name)
      : hd_llm_(std::move(llm)), model_name_(std::move(model_name)) {}
  boost::asio::awaitable<Result<std::vector<quillet::embeddings::Vector>>> CreateEmbedding(
      std::vector<std::string> texts) override;
  const std::string& model_name() const { return model_name_; }
  const quillet::llms::huggingface::LLM& llm() const { return *hd_llm_; }

 private:
  std::shared_ptr<quillet::llms::huggingface::LLM> hd_llm_;
  std::string model_name_;
};

}  // namespace pontrel::vendors::huggingface
