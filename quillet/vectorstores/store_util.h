#pragma once
// Small pieces the backends share: identifiers, number texts and vector
// encodings.

#include <cstdint>
#include <string>
#include <vector>

namespace pontrel::quillet::vectorstores {

// A random (version 4) UUID in its 36-character lower-case text form, from
// the system's secure random source. Ends the process when that source
// fails: a stored key must never be guessable or repeated.
std::string NewUUID();

// The shortest decimal text that reads back to the same 32-bit float,
// without exponent ("0.5", "1e-07" is written "0.0000001").
std::string FloatText(float f);
// The same for a 64-bit float.
std::string DoubleText(double d);

// Raw little-endian IEEE 754 components, 4 bytes each.
std::string PackFloat32(const std::vector<float>& v);
std::string PackFloat64(const std::vector<double>& v);

}  // namespace pontrel::quillet::vectorstores
