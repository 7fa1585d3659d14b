#pragma once
// How a record maps to JSON. Light on purpose: a header that declares records
// includes this one and Boost.Describe, not the JSON writer or reader.
//
// A record is a plain struct described with BOOST_DESCRIBE_STRUCT. Its
// members become JSON members in declared order (members of described bases
// first), each under its own C++ name. Where the key or the treatment
// differs, a field table next to the description says so:
//
//   struct LLM {
//     uint32_t ID = 0;
//     std::string name;
//     std::optional<int> max_tokens;
//     std::string api_key;             // never leaves the process
//     int64_t retry_count = 0;
//     Bytes metadata;                  // base64 text
//     time::Time CreatedAt;            // RFC 3339 text
//   };
//   BOOST_DESCRIBE_STRUCT(LLM, (), (ID, name, max_tokens, api_key, retry_count,
//                                   metadata, CreatedAt))
//   PONTREL_JSON_FIELDS(LLM, {"max_tokens", kOmitEmpty},
//                            {"api_key", kSkip},
//                            {"retry_count", "retries", kOmitEmpty | kAsString})
//
// Both macros go in the record's namespace, after the struct. A table entry
// names the C++ member, optionally the JSON key (default: the member name),
// and flags:
//   kOmitEmpty  leave the member out when it is false, 0, "", an empty
//               vector/map/Bytes, an empty optional, or a null/empty free
//               JSON value. A nested record or a time is never empty.
//   kSkip       neither written nor read.
//   kAsString   a number or bool travels as a JSON string ("5", "true").
//   kInline     a nested record's members are written at this position of the
//               outer object, without an object of their own, and read from
//               the outer object (an embedded record). A member of the outer
//               record with the same key hides the inline one.
// A table entry naming a member that the description does not list fails to
// compile. Tables of described bases apply to their members.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace pontrel::platform::json {

enum FieldFlag : unsigned {
  kOmitEmpty = 1u << 0,
  kSkip = 1u << 1,
  kAsString = 1u << 2,
  kInline = 1u << 3,
};

struct Field {
  constexpr Field(std::string_view member_name, unsigned field_flags)
      : member(member_name), flags(field_flags) {}
  constexpr Field(std::string_view member_name, std::string_view json_key,
                  unsigned field_flags = 0)
      : member(member_name), key(json_key), flags(field_flags) {}

  std::string_view member;
  std::string_view key;  // empty: the member's name
  unsigned flags = 0;
};

// Binary data; JSON carries it as standard base64 text (padded).
struct Bytes : std::vector<uint8_t> {
  using std::vector<uint8_t>::vector;
};

}  // namespace pontrel::platform::json

// Declares the field table of `Type` (see above). Flags may be written bare
// (kOmitEmpty) inside the table.
#define PONTREL_JSON_FIELDS(Type, ...)                                      \
  [[maybe_unused]] constexpr auto PontrelJsonFields(const Type*) {         \
    using ::pontrel::platform::json::kOmitEmpty;                           \
    using ::pontrel::platform::json::kSkip;                                \
    using ::pontrel::platform::json::kAsString;                            \
    using ::pontrel::platform::json::kInline;                              \
    return std::to_array<::pontrel::platform::json::Field>({__VA_ARGS__}); \
  }
