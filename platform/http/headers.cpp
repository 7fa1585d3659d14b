/*
 * Keeps header fields in one vector in the order they were added, putting names into canonical
 * form on the way in. Lookups, Set and Del share one name test that folds ASCII case on both
 * sides, so callers may spell a name in any case. Names holding a byte outside the token set are
 * stored as given.
 */
#include "platform/http/headers.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace pontrel::platform::http {
namespace {

// One look-up per byte: every field name of every message passes here.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

// Takes an unsigned char because a plain char may be negative for bytes above 127 and would index
// outside the table; callers cast first.
bool IsTokenChar(unsigned char c) { return kTokenChars[c]; }

// Plain ASCII arithmetic, independent of the locale: bytes of a UTF-8 sequence pass through
// unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Does not look for invalid characters. True means conversion would change nothing: "With space"
// passes here, and CanonicalHeaderKey would return it unchanged too.
bool IsCanonical(std::string_view name) {
  bool upper = true;
  for (char c : name) {
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return false;
    upper = c == '-';
  }
  return true;
}

}  // namespace

bool IsHttpToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

std::string CanonicalHeaderKey(std::string_view name) {
  // The whole name is checked before a letter changes, so an invalid one is not left half
  // converted.
  for (char c : name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? Upper(c) : Lower(c);
    upper = c == '-';
  }
  return out;
}

namespace {

// Most fields differ from a wanted name in length: that test stays in the
// loops below, the letter by letter compare runs only for the rest.
bool SameName(std::string_view field, std::string_view name) {
  return field.size() == name.size() && HeaderNameEqual(field, name);
}

}  // namespace

bool HeaderNameEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Neither argument may be a view into these same headers: growing the vector can move the strings
// before they are copied.
void Headers::Add(std::string_view name, std::string_view value) {
  if (fields_.capacity() == 0) fields_.reserve(kUsualFields);
  // Built in place: no temporary field to move in and destroy.
  HeaderField& f = fields_.emplace_back();
  if (IsCanonical(name)) {
    f.name.assign(name);
  } else {
    f.name = CanonicalHeaderKey(name);
  }
  f.value.assign(value);
}

// The first match keeps its place and stored name and takes the new value; later ones go. Setting
// A to 9 in A:1, B:2, A:3 leaves A:9, B:2.
void Headers::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const HeaderField& f) { return SameName(f.name, name); });
  if (it == fields_.end()) {
    Add(name, value);
    return;
  }
  it->value.assign(value);
  fields_.erase(std::remove_if(it + 1, fields_.end(),
                               [&](const HeaderField& f) { return SameName(f.name, name); }),
                fields_.end());
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const HeaderField& f) { return SameName(f.name, name); }),
                fields_.end());
}

// An absent field and one with an empty value look the same here; Has tells them apart.
std::string_view Headers::Get(std::string_view name) const {
  for (const HeaderField& f : fields_) {
    if (SameName(f.name, name)) return f.value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const HeaderField& f) { return SameName(f.name, name); });
}

// The views point into the stored fields and end with the next change to them.
std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const HeaderField& f : fields_) {
    if (SameName(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

}  // namespace pontrel::platform::http
