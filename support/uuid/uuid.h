#pragma once
// The UUID module: 16-byte identifiers, their text form, the four name
// spaces of RFC 4122 (appendix C) and the random source new identifiers
// would draw from. Nothing in the gateway makes or reads a UUID; Init()
// builds the module's values once at start-up.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/base/error.h"

namespace pontrel::support::uuid {

using UUID = std::array<uint8_t, 16>;

// Reads the canonical text form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"
// (hexadecimal digits of either case), optionally behind "urn:uuid:" in
// any letter case. Any other length, a missing "-" at positions 8, 13, 18
// or 23, or a character that is not a hexadecimal digit gives no value.
std::optional<UUID> Parse(std::string_view text);

// Fills `out` from the system's cryptographic random source (getrandom).
using RandomSource = Status (*)(std::span<uint8_t> out);
Status SystemRandom(std::span<uint8_t> out);

struct Module {
  UUID NameSpace_DNS{};
  UUID NameSpace_URL{};
  UUID NameSpace_OID{};
  UUID NameSpace_X500{};
  UUID NIL{};
  RandomSource rander = nullptr;
};

// Builds the module's values on the first call (thread-safe) and returns
// the same record on every call; the values never change afterwards.
const Module& Init();

}  // namespace pontrel::support::uuid
