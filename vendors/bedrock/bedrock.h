#pragma once
// The adapter of LLMs whose vendor is "bedrock", and the Bedrock Runtime
// clients of those LLMs.
//
// Bedrock is reached without a chat model of ours: vendor-native requests
// are forwarded signed with SigV4 (ProxySetAuthHeader), and the proxy's
// Bedrock routes call Converse through a client from NewBedrockClient. The
// LLM's AWS keys travel in its metadata under "aws_access_key_id",
// "aws_secret_access_key" and "aws_session_token".

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/aws/bedrock_runtime.h"
#include "vendors/provider.h"

namespace pontrel::vendors::bedrock {

std::unique_ptr<VendorProvider> New();

// The region of a Bedrock endpoint: a bare region ("eu-west-1") as it
// stands, else the second label of a "bedrock-runtime.<region>.<domain>" or
// "bedrock-mantle.<region>.<domain>" URL host.
Result<std::string> ParseRegionFromEndpoint(std::string_view endpoint);

// The LLM's AWS keys; the session token may be empty.
Result<platform::sigv4::Credentials> ExtractAWSCredentials(const models::LLM& llm);

// 16 lower-case hex characters naming the keys, token and region.
std::string CredentialFingerprint(const platform::sigv4::Credentials& credentials,
                                  std::string_view region);

// Lower-case hex SHA-256.
std::string Sha256Hex(std::string_view data);

// The base endpoint a client of `endpoint` is given: one trailing "/v1",
// then one trailing "/" removed; empty (the regional default) for a bare
// region and for endpoints naming "bedrock-runtime".
std::string EndpointOverride(std::string_view endpoint);

struct ClientCacheOptions {
  // The transport of every client made; null for each client's own.
  std::shared_ptr<platform::http::Client> http_client;
  // Tests only: the loopback address every client connects to (see
  // BedrockRuntimeOptions::test_dial_url).
  std::string test_dial_url;
};

// One Bedrock Runtime client per LLM, rebuilt when anything that makes the
// client changes (keys, token, region, endpoint). Thread-safe; a lookup
// that hits costs one SHA-256 and one map lookup under a short lock.
class ClientCache {
 public:
  explicit ClientCache(ClientCacheOptions options = {});

  Result<std::shared_ptr<platform::aws::BedrockRuntime>> Get(const models::LLM& llm);
  // Drops the clients of LLMs not in `loaded_llm_ids` (deleted or
  // deactivated LLMs must not keep their keys alive in memory).
  void Prune(const std::vector<uint64_t>& loaded_llm_ids);
  size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<platform::aws::BedrockRuntime> client;
    std::string fingerprint;
    std::string base_endpoint;
  };
  ClientCacheOptions options_;
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, Entry> entries_;
};

// The process-wide cache the proxy's Bedrock routes use.
ClientCache& DefaultClientCache();

// DefaultClientCache().Get(llm).
Result<std::shared_ptr<platform::aws::BedrockRuntime>> NewBedrockClient(const models::LLM& llm);

}  // namespace pontrel::vendors::bedrock
