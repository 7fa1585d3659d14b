/*
 * Turns call options into closures and folds them into one Options record. Each closure owns its
 * value and copies it out when applied, so the same Option can serve several calls.
 */
#include "quillet/vectorstores/vector_store.h"

namespace pontrel::quillet::vectorstores {

Options BuildOptions(const std::vector<Option>& options) {
  Options out;
  for (const Option& option : options) {
    // An empty std::function is skipped, since calling it would throw std::bad_function_call.
    if (option) option(out);
  }
  return out;
}

Option WithNameSpace(std::string name_space) {
  return [name_space = std::move(name_space)](Options& o) { o.NameSpace = name_space; };
}
Option WithScoreThreshold(float threshold) {
  return [threshold](Options& o) { o.ScoreThreshold = threshold; };
}
Option WithFilters(std::any filters) {
  return [filters = std::move(filters)](Options& o) { o.Filters = filters; };
}
Option WithEmbedder(std::shared_ptr<embeddings::Embedder> embedder) {
  return [embedder = std::move(embedder)](Options& o) { o.Embedder = embedder; };
}
Option WithDeduplicater(DeduplicaterFn deduplicater) {
  return [deduplicater = std::move(deduplicater)](Options& o) { o.Deduplicater = deduplicater; };
}

}  // namespace pontrel::quillet::vectorstores
