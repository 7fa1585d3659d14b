#pragma once
// Headers: the header fields of one request or response.
//
// An ordered multimap with case-insensitive names. Names are stored in their
// canonical form (CanonicalHeaderKey: "content-type" becomes "Content-Type"),
// which is what scripts and plugins see when headers are handed to them.
// Values are kept as given. Lookups are linear: a message has few fields.
// Not thread-safe; one owner at a time.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pontrel::platform::http {

// The canonical form of a header name: the first letter and every letter
// after a hyphen upper case, the rest lower case. A name holding a space or
// a character that is not a valid token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// True when the two names are equal ignoring ASCII case.
bool HeaderNameEqual(std::string_view a, std::string_view b);

// True for an RFC 9110 token, what a method or a field name is made of.
bool IsHttpToken(std::string_view s);

struct HeaderField {
  std::string name;  // canonical
  std::string value;
};

class Headers {
 public:
  // Appends a field, keeping fields of the same name.
  void Add(std::string_view name, std::string_view value);
  // Replaces every field of this name by one.
  void Set(std::string_view name, std::string_view value);
  // Removes every field of this name.
  void Del(std::string_view name);
  // Removes every field whose name `pred` holds true for, in one pass.
  template <class Pred>
  void DelIf(Pred pred) {
    std::erase_if(fields_, [&pred](const HeaderField& f) { return pred(std::string_view(f.name)); });
  }
  // The first value of the name, or empty when absent. The view stays valid
  // until the headers change.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;

  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  void clear() { fields_.clear(); }
  void reserve(size_t n) { fields_.reserve(n); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

  // Appends a field whose name is already canonical (no conversion).
  void AddCanonical(std::string name, std::string value) {
    if (fields_.capacity() == 0) fields_.reserve(kUsualFields);
    fields_.push_back({std::move(name), std::move(value)});
  }

  // Room taken at the first field: a usual message at once, rather than
  // five regrowths on the way to a dozen fields, each moving every field.
  static constexpr size_t kUsualFields = 16;

 private:
  std::vector<HeaderField> fields_;
};

}  // namespace pontrel::platform::http
