#pragma once
// Error and Result<T> of the ptl client. ptl shares no code with the
// gateway, so it keeps its own small pair: an Error is the text the user
// sees, built from the inside out ("failed to list tokens: API error ...").

#include <expected>
#include <string>
#include <utility>

namespace pontrel::ptl {

struct Error {
  std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;

// "context: cause", the way every step names what it was doing.
inline Error Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.message;
  return Error{std::move(text)};
}

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace pontrel::ptl
