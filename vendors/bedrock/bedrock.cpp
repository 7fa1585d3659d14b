/*
 * Connects LLMs on Amazon Bedrock: it signs proxied requests with SigV4, reads token usage from
 * Converse answers and keeps one AWS client per LLM. Signing and the client cache both start from
 * ParseRegionFromEndpoint and ExtractAWSCredentials, so a faulty endpoint or missing key stops
 * either path with an error. ClientCache::Get then reduces credentials and region to a fingerprint
 * and reuses a client while that and the endpoint override are unchanged. GetDriver refuses
 * outright, since chat calls go through the cached clients.
 */
#include "vendors/bedrock/bedrock.h"

#include <unordered_set>

#include <boost/url/parse.hpp>

#include "logger/logger.h"
#include "pkg/netguard/netguard.h"
#include "platform/json/reader.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace pontrel::vendors::bedrock {
namespace {

namespace aws = platform::aws;
namespace json = platform::json;
namespace sigv4 = platform::sigv4;
using platform::text::Errorf;

// The part of a stream event that matters for token counts. AnalyzeStreamingResponse tries every
// data line against it and keeps those with a positive total.
struct StreamMetadataEvent {
  responses::BedrockUsage usage;
  responses::BedrockMetrics metrics;
};
BOOST_DESCRIBE_STRUCT(StreamMetadataEvent, (), (usage, metrics))

std::string MetadataText(const boost::json::object& metadata, std::string_view key) {
  const boost::json::value* v = metadata.if_contains(key);
  // A missing key and a value that is not a string both read as empty, so ExtractAWSCredentials
  // reports either one as not set.
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

class Bedrock final : public VendorProvider {
 public:
  Result<std::unique_ptr<responses::TokenResponse>> AnalyzeResponse(
      const models::LLM&, const models::App&, int, std::string_view body,
      const platform::http::Request&) override {
    auto decoded = json::FromJson<responses::BedrockConverseResponse>(body);
    if (!decoded) {
      // The answer is still recorded, with no tokens.
      logger::Warn().Err(decoded.error()).Msg("Failed to parse Bedrock Converse response for analytics");
      return std::make_unique<responses::GenericResponse>();
    }
    return std::make_unique<responses::BedrockConverseResponse>(std::move(*decoded));
  }

  // A data line that does not decode, or that has no positive total, is skipped and does not fail
  // the analysis. The counts are assigned, not added, so the last event with usage wins: totals of
  // 0 and then 30, made of 20 in and 10 out, give 20 and 10.
  Result<std::unique_ptr<responses::TokenResponse>> AnalyzeStreamingResponse(
      const models::LLM&, const models::App&, int, std::string_view body,
      const platform::http::Request&, const std::vector<std::string>&) override {
    auto record = std::make_unique<responses::GenericResponse>();
    record->Choices = 1;
    size_t start = 0;
    while (start <= body.size()) {
      size_t end = body.find('\n', start);
      if (end == std::string_view::npos) end = body.size();
      std::string_view line = platform::text::TrimSpace(body.substr(start, end - start));
      start = end + 1;
      if (!line.starts_with("data: ")) continue;
      line.remove_prefix(6);
      if (line.empty() || line == "[DONE]") continue;
      auto event = json::FromJson<StreamMetadataEvent>(line);
      if (!event || event->usage.totalTokens <= 0) continue;
      record->PromptTokens = event->usage.inputTokens;
      record->CompletionTokens = event->usage.outputTokens;
    }
    return record;
  }

  Result<std::unique_ptr<quillet::llms::Model>> GetDriver(const models::LLM&,
                                                          const models::LLMSettings*,
                                                          quillet::llms::StreamingFunc) override {
    return Fail(
        "bedrock uses direct AWS SDK calls via Converse API; use the Bedrock-specific proxy "
        "handlers instead");
  }

  Result<std::unique_ptr<quillet::embeddings::Embedder>> GetEmbedder(
      const models::Datasource&) override {
    return std::unique_ptr<quillet::embeddings::Embedder>();
  }

  TokenCounts GetTokenCounts(const quillet::llms::ContentChoice&) override { return {}; }

  bool ProvidesEmbedder() override { return false; }

  Status ProxyScreenRequest(const models::LLM&, const platform::http::Request&, bool) override {
    return {};
  }

  // Must run once the method, URL and body are final, because the signature covers all three.
  // Region and credentials are worked out again for each request, so a changed LLM takes effect at
  // once.
  Status ProxySetAuthHeader(platform::http::ClientRequest& upstream,
                            const models::LLM& llm) override {
    Result<std::string> region = ParseRegionFromEndpoint(llm.api_endpoint);
    if (!region) return Fail(Errorf("failed to parse region: %w", region.error()));
    Result<sigv4::Credentials> credentials = ExtractAWSCredentials(llm);
    if (!credentials) return Fail(credentials.error());
    // The body is held in memory, so it stays there for sending.
    std::string payload_hash = Sha256Hex(upstream.body);
    sigv4::SignInput in;
    in.method = upstream.method;
    in.url = upstream.url;
    in.payload_hash = payload_hash;
    // This is the service name in the signing scope, which differs from the "bedrock-runtime" in
    // the host name.
    in.service = "bedrock";
    in.region = *region;
    // Taken at the moment of signing, because AWS refuses a signature whose time is too far from
    // its own clock.
    in.time = std::chrono::system_clock::now();
    // Hop-by-hop headers are dropped and X-Forwarded-For is added after
    // this: a signed header changed later would break the signature.
    in.filter = sigv4::SignWireHeaders;
    auto signature = sigv4::Sign(in, *credentials, upstream.headers);
    if (!signature) return Fail(Errorf("failed to sign request with SigV4: %w", signature.error()));
    return {};
  }
};

}  // namespace

std::unique_ptr<VendorProvider> New() { return std::make_unique<Bedrock>(); }

// Accepts a bare region or a URL. "eu-west-1" has neither a dot nor a slash and is returned as it
// stands. A URL whose host labels are bedrock-runtime, eu-west-1, amazonaws and com gives the
// second label.
Result<std::string> ParseRegionFromEndpoint(std::string_view endpoint) {
  if (endpoint.empty()) return Fail("bedrock endpoint is empty");
  if (endpoint.find('.') == std::string_view::npos && endpoint.find('/') == std::string_view::npos) {
    return std::string(endpoint);
  }
  auto url = boost::urls::parse_uri_reference(endpoint);
  // Without a scheme, a host name parses as a relative path with no authority, so it is refused
  // here and not misread.
  if (!url || !url->has_authority() || url->host().empty()) {
    return Fail(Errorf("invalid bedrock endpoint URL: %s", endpoint));
  }
  // encoded_host points into the endpoint text, which keeps the labels valid until the region is
  // copied out.
  std::vector<std::string_view> labels = platform::text::Split(url->encoded_host(), ".");
  if (labels.size() >= 3 && (labels[0] == "bedrock-runtime" || labels[0] == "bedrock-mantle")) {
    return std::string(labels[1]);
  }
  return Fail(Errorf(
      "cannot extract region from endpoint: %s (expected bedrock-runtime.<region>.amazonaws.com "
      "or bedrock-mantle.<region>.api.aws)",
      endpoint));
}

// Only the key ID and the secret are required. The session token may stay empty, as it belongs to
// temporary credentials alone.
Result<sigv4::Credentials> ExtractAWSCredentials(const models::LLM& llm) {
  if (!llm.metadata) {
    return Fail("bedrock: metadata is required with aws_access_key_id and aws_secret_access_key");
  }
  sigv4::Credentials c;
  c.access_key_id = MetadataText(*llm.metadata, "aws_access_key_id");
  c.secret_access_key = MetadataText(*llm.metadata, "aws_secret_access_key");
  c.session_token = MetadataText(*llm.metadata, "aws_session_token");
  if (c.access_key_id.empty()) {
    return Fail("bedrock: AWS Access Key ID is required (set metadata.aws_access_key_id)");
  }
  if (c.secret_access_key.empty()) {
    return Fail("bedrock: AWS Secret Access Key is required (set metadata.aws_secret_access_key)");
  }
  return c;
}

std::string Sha256Hex(std::string_view data) { return sigv4::PayloadHash(data); }

// Changes whenever any credential or the region changes, which is how ClientCache::Get notices a
// rotated key without storing the secret in its entry for comparison. The separators keep field
// borders apart: "ab" with "c" joins to "ab|c", "a" with "bc" to "a|bc". The three of them account
// for the 3 in the reserve. The result is the first 16 hex digits, or 64 bits, of the hash.
std::string CredentialFingerprint(const sigv4::Credentials& c, std::string_view region) {
  std::string joined;
  joined.reserve(c.access_key_id.size() + c.secret_access_key.size() + c.session_token.size() +
                 region.size() + 3);
  joined.append(c.access_key_id).append("|").append(c.secret_access_key).append("|");
  joined.append(c.session_token).append("|").append(region);
  return Sha256Hex(joined).substr(0, 16);
}

std::string EndpointOverride(std::string_view endpoint) {
  if (endpoint.ends_with("/v1")) endpoint.remove_suffix(3);
  if (endpoint.ends_with("/")) endpoint.remove_suffix(1);
  // A bare region is no URL: the client takes the regional endpoint.
  if (endpoint.find('.') == std::string_view::npos && endpoint.find('/') == std::string_view::npos) {
    return {};
  }
  if (endpoint.find("bedrock-runtime") != std::string_view::npos) return {};
  return std::string(endpoint);
}

ClientCache::ClientCache(ClientCacheOptions options) : options_(std::move(options)) {}

// Entries are keyed by LLM ID, so a changed key, region or endpoint replaces the old client, which
// lives on only while a caller holds it. The client is built outside the lock: two callers that
// miss together each get a working client, and the one stored last stays. Failures are not kept,
// so the next call tries again.
Result<std::shared_ptr<aws::BedrockRuntime>> ClientCache::Get(const models::LLM& llm) {
  Result<std::string> region = ParseRegionFromEndpoint(llm.api_endpoint);
  if (!region) return Fail(Errorf("failed to parse region from endpoint: %w", region.error()));
  Result<sigv4::Credentials> credentials = ExtractAWSCredentials(llm);
  if (!credentials) return Fail(credentials.error());
  std::string fingerprint = CredentialFingerprint(*credentials, *region);
  std::string base_endpoint = EndpointOverride(llm.api_endpoint);
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(llm.id);
    if (it != entries_.end() && it->second.fingerprint == fingerprint &&
        it->second.base_endpoint == base_endpoint) {
      return it->second.client;
    }
  }
  aws::BedrockRuntimeOptions o;
  o.region = *region;
  // The fingerprint was computed from the credentials earlier, so they can be given away here.
  o.credentials = std::move(*credentials);
  o.base_endpoint = base_endpoint;
  o.http_client = options_.http_client;
  o.connect_check = pkg::netguard::Guard().ConnectCheck();
  o.test_dial_url = options_.test_dial_url;
  auto client = aws::NewBedrockRuntime(std::move(o));
  if (!client) return Fail(Errorf("failed to load AWS config: %w", client.error()));
  std::lock_guard lock(mu_);
  entries_[llm.id] = Entry{*client, std::move(fingerprint), std::move(base_endpoint)};
  return *client;
}

// Drops the clients of LLMs that are not in the list; an empty list clears the cache. A caller
// that already holds a client can go on using it, because ownership is shared. The set is built
// before locking to keep the locked part short.
void ClientCache::Prune(const std::vector<uint64_t>& loaded_llm_ids) {
  std::unordered_set<uint64_t> loaded(loaded_llm_ids.begin(), loaded_llm_ids.end());
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& kv) { return !loaded.contains(kv.first); });
}

size_t ClientCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

ClientCache& DefaultClientCache() {
  // Allocated once and not deleted, so the reference stays valid for threads still running while
  // the process exits.
  static ClientCache* cache = new ClientCache();
  return *cache;
}

Result<std::shared_ptr<aws::BedrockRuntime>> NewBedrockClient(const models::LLM& llm) {
  return DefaultClientCache().Get(llm);
}

}  // namespace pontrel::vendors::bedrock
