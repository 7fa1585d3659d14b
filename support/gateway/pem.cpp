/*
 * Turns PEM text into blocks and back, and seals or opens a block's bytes under a password.
 * Decoding goes from DecodeAllPem through DecodePem, which looks for a BEGIN line, to DecodeAt,
 * which parses the block there and hands back the unread text. That remainder is a view into the
 * caller's text, so the text must outlive it. Both directions of the encryption meet in Crypt, and
 * the cipher name and IV travel from one to the other in the DEK-Info header.
 */
#include "support/gateway/pem.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"

namespace pontrel::support::gateway {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The next line of `rest` without its line end; advances `rest`.
std::string_view NextLine(std::string_view& rest) {
  // Without a line feed, substr(0, npos) takes all of `rest` as the last line and `rest` becomes
  // empty, which is what ends the callers' loops.
  const size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Decodes one block whose BEGIN line starts `text`; nullopt when it is
// malformed.
std::optional<std::pair<PemBlock, std::string_view>> DecodeAt(std::string_view text) {
  std::string_view rest = text;
  std::string_view begin = NextLine(rest);
  // DecodePem passes text that starts with kBegin, and kBegin holds no line feed, so the first
  // line has the whole prefix to remove.
  begin.remove_prefix(kBegin.size());
  begin = TrimSpace(begin);
  // "FIRST-----" gives the type "FIRST"; "-----" alone passes too and gives an empty type.
  if (begin.size() < kDashes.size() || !begin.ends_with(kDashes)) return std::nullopt;
  PemBlock block;
  block.type.assign(begin.substr(0, begin.size() - kDashes.size()));

  // Headers: "Name: value" lines up to an empty line. A block without
  // headers starts its base64 at once.
  {
    // Headers are read on a copy of the position, and `rest` moves only when an empty line closes
    // at least one header. With "AQID" as the first line there is no colon, so the loop stops and
    // the base64 loop below reads that same line from `rest`.
    std::string_view probe = rest;
    std::vector<std::pair<std::string, std::string>> headers;
    bool has_headers = false;
    while (!probe.empty()) {
      std::string_view line = TrimSpace(NextLine(probe));
      if (line.empty()) {
        has_headers = !headers.empty();
        break;
      }
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                           std::string(TrimSpace(line.substr(colon + 1))));
    }
    if (has_headers) {
      block.headers = std::move(headers);
      rest = probe;
    }
  }

  std::string base64;
  // The END label must equal the BEGIN label: a block opened as FIRST and closed as SECOND is
  // refused as a whole.
  const std::string end_line = std::string(kEnd) + block.type + std::string(kDashes);
  for (;;) {
    // Tested before each read, so an END line that is the last line of the text, without a line
    // feed, still closes the block.
    if (rest.empty()) return std::nullopt;
    std::string_view line = TrimSpace(NextLine(rest));
    if (line.starts_with(kEnd)) {
      if (line != end_line) return std::nullopt;
      break;
    }
    // Spaces and tabs inside a line are dropped and the lines are joined, so the decoder gets one
    // unbroken run of base64.
    for (char c : line) {
      if (c != ' ' && c != '\t') base64 += c;
    }
  }
  Result<std::string> der = platform::encoding::Base64Decode(base64);
  if (!der) return std::nullopt;
  block.bytes = std::move(*der);
  return std::make_pair(std::move(block), rest);
}

// Names match exactly, case included, and anything else gives nullptr. EncryptPemBlock writes only
// AES-256-CBC; the other names serve blocks made elsewhere.
const EVP_CIPHER* CipherByDekName(std::string_view name) {
  if (name == "AES-256-CBC") return EVP_aes_256_cbc();
  if (name == "AES-192-CBC") return EVP_aes_192_cbc();
  if (name == "AES-128-CBC") return EVP_aes_128_cbc();
  if (name == "DES-EDE3-CBC") return EVP_des_ede3_cbc();
  return nullptr;
}

// Lets unique_ptr free the context on every return path of Crypt.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Derives the key and runs `cipher` once over the whole input, in either direction. OpenSSL reads
// `iv` through a bare pointer, so it must hold at least 8 bytes for the salt and the cipher's full
// IV length. EncryptPemBlock sizes it that way and DecryptPemBlock checks it before calling.
Result<std::string> Crypt(const EVP_CIPHER* cipher, std::string_view input,
                          std::string_view password, const std::string& iv, bool encrypt) {
  // Room for the longest key OpenSSL supports; the derivation fills only as much as `cipher`
  // needs. Its IV output is null because the IV comes from the caller, not from the password.
  unsigned char key[EVP_MAX_KEY_LENGTH];
  // RFC 1423: the first 8 bytes of the IV are the salt of the key derivation.
  if (EVP_BytesToKey(cipher, EVP_md5(), reinterpret_cast<const unsigned char*>(iv.data()),
                     reinterpret_cast<const unsigned char*>(password.data()),
                     static_cast<int>(password.size()), 1, key, nullptr) <= 0) {
    return Fail("failed to derive the PEM encryption key");
  }
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key,
                                reinterpret_cast<const unsigned char*>(iv.data()),
                                encrypt ? 1 : 0) != 1) {
    return Fail("failed to set up the PEM cipher");
  }
  // Padding adds between one byte and a full block: 32 bytes under AES become 48, just what one
  // spare block allows for.
  std::string out(input.size() + static_cast<size_t>(EVP_CIPHER_get_block_size(cipher)), '\0');
  int n = 0, tail = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) {
    // When decrypting, the final step refuses a last block whose padding does not check out, which
    // is how a wrong password normally shows.
    return Fail(encrypt ? "failed to encrypt PEM block" : "x509: decryption password incorrect");
  }
  // The buffer was sized for the worst case; only the `n` bytes of the update and the `tail` of
  // the final step are output.
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

}  // namespace

// The first header of that exact name wins. The view points into this block's own strings, so it
// holds only while the block lives and its headers stay unchanged.
std::optional<std::string_view> PemBlock::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::pair<PemBlock, std::string_view>> DecodePem(std::string_view text) {
  for (;;) {
    size_t at = text.find(kBegin);
    // A BEGIN line starts a line.
    while (at != std::string_view::npos && at > 0 && text[at - 1] != '\n') {
      at = text.find(kBegin, at + 1);
    }
    if (at == std::string_view::npos) return std::nullopt;
    text.remove_prefix(at);
    if (auto decoded = DecodeAt(text)) return decoded;
    // Only the marker is skipped, not the whole failed block, so a good block that begins before
    // the broken one's end is still found. Each round shortens `text`, so the loop ends.
    text.remove_prefix(kBegin.size());
  }
}

// Each round resumes after the END line of the block just found, and text without a block gives an
// empty vector.
std::vector<PemBlock> DecodeAllPem(std::string_view text) {
  std::vector<PemBlock> blocks;
  while (auto decoded = DecodePem(text)) {
    blocks.push_back(std::move(decoded->first));
    text = decoded->second;
  }
  return blocks;
}

std::string EncodePem(const PemBlock& block) {
  std::string out;
  out += kBegin;
  out += block.type;
  out += kDashes;
  out += '\n';
  if (!block.headers.empty()) {
    auto write = [&](const std::pair<std::string, std::string>& h) {
      out += h.first;
      out += ": ";
      out += h.second;
      out += '\n';
    };
    // Two passes put Proc-Type first wherever it stands in the vector, while the other headers
    // keep their order.
    for (const auto& h : block.headers) {
      if (h.first == "Proc-Type") write(h);
    }
    for (const auto& h : block.headers) {
      if (h.first != "Proc-Type") write(h);
    }
    // DecodeAt accepts headers only when this empty line follows them.
    out += '\n';
  }
  const std::string base64 = platform::encoding::Base64Encode(block.bytes);
  // append stops at the end of the string, so the last line may be shorter: 80 characters give
  // lines of 64 and 16. Empty bytes give no line at all.
  for (size_t i = 0; i < base64.size(); i += 64) {
    out.append(base64, i, 64);
    out += '\n';
  }
  out += kEnd;
  out += block.type;
  out += kDashes;
  out += '\n';
  return out;
}

Result<PemBlock> EncryptPemBlock(std::string type, std::string_view der,
                                 std::string_view password) {
  const EVP_CIPHER* cipher = EVP_aes_256_cbc();
  std::string iv(static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher)), '\0');
  // The IV also salts the key derivation, so the same password leads to a different key for each
  // block.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), static_cast<int>(iv.size())) != 1) {
    return Fail("failed to generate IV for PEM encryption");
  }
  Result<std::string> sealed = Crypt(cipher, der, password, iv, true);
  if (!sealed) return std::unexpected(sealed.error());
  std::string iv_hex = platform::encoding::HexEncode(iv);
  // Hex letters are written in upper case ("ab" becomes "AB"); digits fall outside the range and
  // stay as they are.
  for (char& c : iv_hex) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  PemBlock block;
  block.type = std::move(type);
  // DecryptPemBlock needs the IV again for both the key and the cipher, so it is stored with the
  // block. It reads only DEK-Info; Proc-Type marks the block for other readers.
  block.headers = {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "AES-256-CBC," + iv_hex}};
  block.bytes = std::move(*sealed);
  return block;
}

Result<std::string> DecryptPemBlock(const PemBlock& block, std::string_view password) {
  std::optional<std::string_view> dek = block.Header("DEK-Info");
  if (!dek) return Fail("x509: no DEK-Info header in block");
  const size_t comma = dek->find(',');
  if (comma == std::string_view::npos) return Fail("x509: malformed DEK-Info header");
  const EVP_CIPHER* cipher = CipherByDekName(dek->substr(0, comma));
  if (cipher == nullptr) return Fail("x509: unknown encryption mode");
  Result<std::string> iv = platform::encoding::HexDecode(dek->substr(comma + 1));
  // AES needs a 16-byte IV (32 hex digits) and DES-EDE3 one of 8. The lower bound of 8 covers the
  // salt, which the key derivation reads without knowing the IV's length.
  if (!iv || iv->size() != static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher)) ||
      iv->size() < 8) {
    return Fail("x509: incorrect IV size");
  }
  const size_t block_size = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher));
  // Padded CBC output is at least one block and always whole blocks, so with AES 0 or 20 bytes are
  // refused before any key is derived.
  if (block.bytes.empty() || block.bytes.size() % block_size != 0) {
    return Fail("x509: encrypted PEM data is not a multiple of the block size");
  }
  return Crypt(cipher, block.bytes, password, *iv, false);
}

}  // namespace pontrel::support::gateway
