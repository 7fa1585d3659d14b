#pragma once
// Finding a key that the top-level object of a JSON text holds twice,
// in one pass over the text and without building a tree.
//
// Readers disagree on such a text: some keep the first value of a key,
// others the last. A gateway that checks one value and forwards the text
// as it came must therefore refuse a text that repeats a key it checks.

#include <optional>
#include <span>
#include <string_view>

namespace pontrel::platform::json {

// The first of `keys` that the top-level object of `text` holds more than
// once (the one whose second occurrence comes first), as a view of that
// element of `keys`. Keys compare after their escapes are decoded, as every
// reader decodes them: "mod\u0065l" is "model". Members of nested values
// never count, and neither do strings that merely contain a key's text.
//
// Nothing when no key of `keys` repeats, when `text` holds no object, or
// when the text is not well-formed up to the repeat (the caller's reader
// refuses such text on its own). Works in linear time on any input; a
// scalar or a nested value is skipped without being decoded.
std::optional<std::string_view> FindRepeatedKey(std::string_view text,
                                                std::span<const std::string_view> keys);

}  // namespace pontrel::platform::json
