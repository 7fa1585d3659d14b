#pragma once
// Encoders for fakes that answer compressed bodies (the gateway itself
// only decodes).

#include <string>
#include <string_view>

namespace pontrel::tests::fakes {

// One gzip member holding `in`.
std::string Gzip(std::string_view in);
// A Brotli stream holding `in`.
std::string Brotli(std::string_view in);

}  // namespace pontrel::tests::fakes
