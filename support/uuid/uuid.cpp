/*
 * Reads UUID text into 16 bytes, fills buffers with random bytes from the system and builds the
 * start-up record. Parse removes an optional prefix, checks the dashes and then converts the digit
 * pairs; Init passes its constants through it by way of MustParse, which ends the process if one
 * does not parse. The record stores SystemRandom as a function pointer, and building it draws no
 * random bytes.
 */
#include "support/uuid/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace pontrel::support::uuid {
namespace {

// Gives -1 for anything but a digit; Parse tests both halves for that before it combines them.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The start-up texts are constants; one that did not parse would be a
// fault in this file, not in anything the process was given.
UUID MustParse(std::string_view text) {
  std::optional<UUID> id = Parse(text);
  if (!id) std::abort();
  return *id;
}

}  // namespace

std::optional<UUID> Parse(std::string_view text) {
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  if (text.size() == 36 + kUrnPrefix.size()) {
    if (!EqualsIgnoringCase(text.substr(0, kUrnPrefix.size()), kUrnPrefix)) return std::nullopt;
    text.remove_prefix(kUrnPrefix.size());
  } else if (text.size() != 36) {
    return std::nullopt;
  }
  // The text is exactly 36 characters long here, so every fixed position is in range, up to 35 for
  // the last digit.
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return std::nullopt;
  }
  // Where each digit pair starts, stepping over the dashes: the fifth pair starts at 9 because
  // position 8 is a dash.
  constexpr size_t kPairs[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  UUID id{};
  for (size_t i = 0; i < 16; ++i) {
    const int hi = HexValue(text[kPairs[i]]);
    const int lo = HexValue(text[kPairs[i] + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The characters '6' and 'b' give 6 << 4 | 11, which is 0x6b.
    id[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

Status SystemRandom(std::span<uint8_t> out) {
  size_t done = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
  // goes on behind the bytes already written. An empty span succeeds without a call.
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("failed to read random bytes: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

const Module& Init() {
  static const Module module = [] {
    Module m;
    m.NameSpace_DNS = MustParse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    m.NameSpace_URL = MustParse("6ba7b811-9dad-11d1-80b4-00c04fd430c8");
    m.NameSpace_OID = MustParse("6ba7b812-9dad-11d1-80b4-00c04fd430c8");
    m.NameSpace_X500 = MustParse("6ba7b814-9dad-11d1-80b4-00c04fd430c8");
    m.NIL = MustParse("00000000-0000-0000-0000-000000000000");
    m.rander = &SystemRandom;
    return m;
  }();
  return module;
}

}  // namespace pontrel::support::uuid
