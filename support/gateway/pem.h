#pragma once
// PEM blocks: decoding and encoding of the textual form of DER data, and
// the legacy PEM encryption of RFC 1423 ("Proc-Type: 4,ENCRYPTED" with a
// "DEK-Info" header naming the cipher and its initialisation vector, the
// key derived from the password and the first 8 bytes of the IV with
// EVP_BytesToKey over MD5, one round, PKCS #7 padding).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace pontrel::support::gateway {

struct PemBlock {
  std::string type;                                          // "CERTIFICATE", ...
  std::vector<std::pair<std::string, std::string>> headers;  // in their order
  std::string bytes;                                         // the DER data

  // The value of a header, or nullopt.
  std::optional<std::string_view> Header(std::string_view name) const;
};

// The first block in `text`, and the text after it; text outside blocks is
// skipped, and so is a block that does not decode (bad base64, no end
// line). nullopt when no block is left.
std::optional<std::pair<PemBlock, std::string_view>> DecodePem(std::string_view text);

// Every block of `text` in order, as DecodePem finds them.
std::vector<PemBlock> DecodeAllPem(std::string_view text);

// The block as text: the BEGIN line, "Proc-Type" first then the other
// headers and an empty line when there are headers, base64 in lines of 64
// characters, the END line; it ends with a line feed.
std::string EncodePem(const PemBlock& block);

// The block's bytes encrypted under `password` with AES-256-CBC and a
// fresh random IV, with the Proc-Type and DEK-Info headers.
Result<PemBlock> EncryptPemBlock(std::string type, std::string_view der,
                                 std::string_view password);

// The plain bytes of a block that has a DEK-Info header. Fails on an
// unknown cipher, a malformed IV, or a padding that does not check out
// ("x509: decryption password incorrect").
Result<std::string> DecryptPemBlock(const PemBlock& block, std::string_view password);

}  // namespace pontrel::support::gateway
