/*
 * Builds Google-style JSON answers and serves them from a FakeServer. Requests to models reach the
 * server's default handler, which splits the path into a ModelCall, checks the API key or bearer
 * token and passes the call to the current ModelHandler. The Enable methods add exact routes that
 * hand out the same access token, one of them after VerifyJwtRS256() accepts the caller's
 * assertion. Handlers share one State through a shared_ptr and copy what they need out of it under
 * its lock.
 */
#include "tests/fakes/google/fake_google.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <mutex>

#include "platform/encoding/base64.h"
#include "platform/json/writer.h"

namespace pontrel::tests::fakes::google {
namespace {

// Returns the first match as sent, with no percent-decoding; a missing key and an empty value both
// give an empty string. For key in a=1&key=x the first part fails, at moves to 4 and the result is
// x.
std::string FormValue(std::string_view body, std::string_view key) {
  std::string want = std::string(key) + "=";
  size_t at = 0;
  while (at <= body.size()) {
    size_t amp = body.find('&', at);
    std::string_view part = body.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at);
    if (part.starts_with(want)) return std::string(part.substr(want.size()));
    if (amp == std::string_view::npos) break;
    at = amp + 1;
  }
  return {};
}

std::string TokenAnswer(std::string_view token, int expires_in) {
  return fmt::format(R"({{"access_token":{},"expires_in":{},"token_type":"Bearer"}})",
                     platform::json::Quote(token), expires_in);
}

}  // namespace

// Quote() supplies the quotes and escapes for text, while finish_reason and model_version go in as
// they are and must need no escaping. The total is derived: 4 and 2 tokens give 6.
std::string GeminiAnswer(std::string_view text, int prompt_tokens, int candidate_tokens,
                         std::string_view model_version, std::string_view finish_reason) {
  return fmt::format(
      R"({{"candidates":[{{"content":{{"parts":[{{"text":{}}}],"role":"model"}},)"
      R"("finishReason":"{}","index":0,"safetyRatings":[{{"category":"HARM_CATEGORY_HATE_SPEECH",)"
      R"("probability":"NEGLIGIBLE"}}]}}],"usageMetadata":{{"promptTokenCount":{},)"
      R"("candidatesTokenCount":{},"totalTokenCount":{}}},"modelVersion":"{}"}})",
      platform::json::Quote(text), finish_reason, prompt_tokens, candidate_tokens,
      prompt_tokens + candidate_tokens, model_version);
}

FakeAnswer GeminiSseStream(const std::vector<std::string>& chunks) {
  FakeAnswer a;
  a.headers.emplace_back("Content-Type", "text/event-stream");
  a.chunked = true;
  // Ends events with CRLF pairs, unlike FakeAnswer::Sse, which uses bare line feeds.
  for (const std::string& c : chunks) a.pieces.push_back("data: " + c + "\r\n\r\n");
  return a;
}

FakeAnswer GeminiArrayStream(const std::vector<std::string>& chunks) {
  FakeAnswer a;
  a.headers.emplace_back("Content-Type", "application/json; charset=UTF-8");
  a.chunked = true;
  // The opening bracket travels with the first chunk and the separator with each later one, so the
  // text is complete JSON just after the last piece. An empty input gives [].
  for (size_t i = 0; i < chunks.size(); ++i) {
    a.pieces.push_back((i == 0 ? "[" : "\r\n,\r\n") + chunks[i]);
  }
  a.pieces.push_back(chunks.empty() ? "[]" : "]");
  return a;
}

FakeAnswer GoogleError(int status, std::string_view status_name, std::string_view message) {
  return FakeAnswer::Fixed(
      status, fmt::format(R"({{"error":{{"code":{},"message":{},"status":"{}"}}}})", status,
                          platform::json::Quote(message), status_name));
}

struct FakeGoogle::State {
  // Set in the constructor before a handler is installed and not changed after, so they are read
  // without the lock.
  std::string api_key, access_token;
  mutable std::mutex mu;
  ModelHandler handler;      // guarded by mu
  std::string public_pem;    // guarded by mu
  int token_expires_in = 3600;     // guarded by mu
  int metadata_expires_in = 3600;  // guarded by mu
  std::string last_claims;   // guarded by mu
};

FakeGoogle::FakeGoogle(std::string api_key, std::string access_token)
    : state_(std::make_shared<State>()) {
  state_->api_key = std::move(api_key);
  state_->access_token = std::move(access_token);
  state_->handler = [](const FakeRequest&, const ModelCall&) {
    return FakeAnswer::Fixed(200, GeminiAnswer("Hello", 4, 2));
  };
  server_.Default([state = state_](const FakeRequest& req) -> FakeAnswer {
    std::string_view path = req.path;
    ModelCall call;
    size_t colon = path.rfind(':');
    size_t models = path.rfind("/models/");
    // The check colon < models also protects the subtraction below, whose unsigned result would
    // wrap.
    if (req.method != "POST" || colon == std::string_view::npos ||
        models == std::string_view::npos || colon < models) {
      return GoogleError(404, "NOT_FOUND", "not found");
    }
    // 8 is the length of /models/. In /v1beta/models/gemini-2.0-flash:generateContent, models is 7
    // and colon is 31, so the name starts at 15 and is 31 - 7 - 8 = 16 characters long.
    call.model = std::string(path.substr(models + 8, colon - models - 8));
    call.method = std::string(path.substr(colon + 1));
    call.sse = req.query.find("alt=sse") != std::string::npos;
    if (path.starts_with("/v1/projects/")) {
      call.vertex = true;
      // 13 is the length of /v1/projects/, and 11 below that of /locations/. A path without a
      // location leaves call.location empty and is still served.
      std::string_view rest = path.substr(13);
      call.project = std::string(rest.substr(0, rest.find('/')));
      size_t loc = rest.find("/locations/");
      if (loc != std::string_view::npos) {
        std::string_view l = rest.substr(loc + 11);
        call.location = std::string(l.substr(0, l.find('/')));
      }
      if (req.headers.Get("Authorization") != "Bearer " + state->access_token) {
        return GoogleError(401, "UNAUTHENTICATED",
                           "Request had invalid authentication credentials.");
      }
    } else if (!path.starts_with("/v1beta/models/") && !path.starts_with("/v1/models/")) {
      return GoogleError(404, "NOT_FOUND", "not found");
    } else {
      std::string key(req.headers.Get("X-Goog-Api-Key"));
      // The query parameter counts just when the header is absent or empty; a wrong header is not
      // rescued by a right parameter.
      if (key.empty()) key = FormValue(req.query, "key");
      if (key != state->api_key) {
        return GoogleError(400, "INVALID_ARGUMENT", "API key not valid. Please pass a valid API key.");
      }
    }
    // Called on a copy outside the lock, so a handler may itself call OnModel() and a slow one
    // does not block it.
    ModelHandler handler;
    {
      std::lock_guard lock(state->mu);
      handler = state->handler;
    }
    return handler(req, call);
  });
}

void FakeGoogle::OnModel(ModelHandler handler) {
  std::lock_guard lock(state_->mu);
  state_->handler = std::move(handler);
}

void FakeGoogle::EnableTokenEndpoint(std::string public_key_pem, int expires_in) {
  {
    // The key is in place before the route exists. The lock must be released before Route(): a
    // request holds the server's route lock while it waits for this one, so holding it across that
    // call could deadlock.
    std::lock_guard lock(state_->mu);
    state_->public_pem = std::move(public_key_pem);
    state_->token_expires_in = expires_in;
  }
  server_.Route("POST", "/token", [state = state_](const FakeRequest& req) -> FakeAnswer {
    auto bad = [](std::string_view why) {
      return FakeAnswer::Fixed(
          400, fmt::format(R"({{"error":"invalid_grant","error_description":{}}})",
                           platform::json::Quote(why)));
    };
    // Compared in its percent-encoded form because FormValue() does not decode.
    if (FormValue(req.body, "grant_type") != "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer") {
      return bad("unsupported grant type");
    }
    std::string pem;
    int expires_in = 0;
    {
      std::lock_guard lock(state->mu);
      pem = state->public_pem;
      expires_in = state->token_expires_in;
    }
    // The assertion needs no decoding either, as base64url text and dots are unchanged by form
    // encoding.
    auto claims = VerifyJwtRS256(FormValue(req.body, "assertion"), pem);
    if (!claims) return bad("Invalid JWT Signature.");
    {
      std::lock_guard lock(state->mu);
      // A refused assertion returns before this, so last_claims() keeps the last accepted one.
      state->last_claims = *claims;
    }
    return FakeAnswer::Fixed(200, TokenAnswer(state->access_token, expires_in));
  });
}

void FakeGoogle::EnableMetadata(int expires_in) {
  {
    std::lock_guard lock(state_->mu);
    state_->metadata_expires_in = expires_in;
  }
  server_.Route("GET", "/computeMetadata/v1/instance/service-accounts/default/token",
                [state = state_](const FakeRequest& req) -> FakeAnswer {
                  if (req.headers.Get("Metadata-Flavor") != "Google") {
                    return FakeAnswer::Fixed(403, "Missing Metadata-Flavor:Google header.",
                                             "text/html");
                  }
                  int expires_in = 0;
                  {
                    std::lock_guard lock(state->mu);
                    expires_in = state->metadata_expires_in;
                  }
                  return FakeAnswer::Fixed(200, TokenAnswer(state->access_token, expires_in));
                });
}

std::string FakeGoogle::last_claims() const {
  std::lock_guard lock(state_->mu);
  return state_->last_claims;
}

TestRsaKey MakeTestRsaKey() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) throw std::runtime_error("RSA key generation failed");
  auto pem = [&](bool priv) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // Null cipher arguments leave the private key unencrypted.
    int ok = priv ? PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)
                  : PEM_write_bio_PUBKEY(bio.get(), key.get());
    if (ok != 1) throw std::runtime_error("PEM encoding failed");
    char* data = nullptr;
    // data points into the BIO's own buffer, which is not null-terminated, so the copy uses the
    // length and is made before bio is freed.
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
  };
  return {pem(true), pem(false)};
}

Result<std::string> VerifyJwtRS256(std::string_view jwt, std::string_view public_key_pem) {
  size_t a = jwt.find('.');
  // For h.p.s, a is 1 and b is 3, so the claims sit at 2 and the signature starts at 4. With no
  // first dot b becomes npos too, and one check covers both cases.
  size_t b = a == std::string_view::npos ? a : jwt.find('.', a + 1);
  if (b == std::string_view::npos) return Fail("JWT needs three parts");
  auto header = platform::encoding::Base64Decode(jwt.substr(0, a), platform::encoding::Base64::kRawURL);
  auto claims = platform::encoding::Base64Decode(jwt.substr(a + 1, b - a - 1),
                                                 platform::encoding::Base64::kRawURL);
  auto sig = platform::encoding::Base64Decode(jwt.substr(b + 1), platform::encoding::Base64::kRawURL);
  if (!header || !claims || !sig) return Fail("JWT part is not base64url");
  // A plain text search, so the header must be written without spaces around the colon.
  if (header->find(R"("alg":"RS256")") == std::string::npos) return Fail("JWT is not RS256");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return Fail("bad public key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The signature covers the encoded text up to the second dot, not the decoded JSON.
  const std::string_view signed_part = jwt.substr(0, b);
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(signed_part.data()),
                       signed_part.size()) != 1) {
    return Fail("JWT signature does not verify");
  }
  return *claims;
}

}  // namespace pontrel::tests::fakes::google
