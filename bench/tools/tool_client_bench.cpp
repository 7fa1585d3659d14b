// The tool client made for one tool call: from the document's text, parsed
// for every call (the baseline), beside the document kept per tool and
// change (DocumentCache) with only the client built per call, in the same
// run. The document is the fake tool server's (about 20 operations).

#include <benchmark/benchmark.h>

#include <string>

#include "tests/fakes/tools/fake_tool_server.h"
#include "universalclient/client.h"
#include "universalclient/document_cache.h"

namespace pontrel::universalclient {
namespace {

const std::string& Document() {
  static const std::string doc = tests::fakes::FakeToolServer::DocumentFor(
      "http://127.0.0.1:1", "    key: {type: apiKey, name: x-key, in: header}\n");
  return doc;
}

void BM_ClientFromTextBaseline(benchmark::State& state) {
  for (auto _ : state) {
    auto client = NewClient(Document(), "", {WithAuth("key", "secret")});
    benchmark::DoNotOptimize(client->get());
  }
}
BENCHMARK(BM_ClientFromTextBaseline);

void BM_ClientFromCachedDocument(benchmark::State& state) {
  DocumentCache cache;
  for (auto _ : state) {
    auto doc = cache.Get(1, 42, Document());
    auto client = NewClient(*doc, "", {WithAuth("key", "secret")});
    benchmark::DoNotOptimize(client->get());
  }
}
BENCHMARK(BM_ClientFromCachedDocument);

}  // namespace
}  // namespace pontrel::universalclient
