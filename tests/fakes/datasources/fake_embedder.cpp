/*
 * Gives store tests repeatable embeddings without a model; both calls count themselves before they
 * wait and then fail or answer, so a call that fails or is still waiting is already counted.
 */
#include "tests/fakes/datasources/fake_embedder.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pontrel::tests::fakes {
namespace {

boost::asio::awaitable<void> Wait(std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

std::vector<float> FakeEmbedder::VectorFor(const std::string& text) const {
  if (auto it = vectors.find(text); it != vectors.end()) return it->second;
  std::vector<float> v(dims, 0.0f);
  // Byte i adds to slot i % dims, scaled below 1: with 3 slots, "AB" gives {65/256, 66/256, 0}.
  for (size_t i = 0; i < text.size(); ++i) v[i % dims] += static_cast<unsigned char>(text[i]) / 256.0f;
  // No bytes would leave an all-zero vector, which has no direction for a cosine distance.
  if (text.empty()) v[0] = 1;
  return v;
}

boost::asio::awaitable<Result<std::vector<quillet::embeddings::Vector>>>
FakeEmbedder::EmbedDocuments(std::vector<std::string>& texts) {
  ++document_calls;
  last_texts = texts;
  co_await Wait(delay);
  if (!fail_with.empty()) co_return Fail(fail_with);
  std::vector<quillet::embeddings::Vector> out;
  for (const auto& t : texts) out.push_back(VectorFor(t));
  if (drop_one && !out.empty()) out.pop_back();
  co_return out;
}

boost::asio::awaitable<Result<quillet::embeddings::Vector>> FakeEmbedder::EmbedQuery(std::string text) {
  ++query_calls;
  co_await Wait(delay);
  if (!fail_with.empty()) co_return Fail(fail_with);
  co_return VectorFor(text);
}

}  // namespace pontrel::tests::fakes
