#pragma once
// Error and Result<T>: how every operation that can fail reports it.
//
// An Error carries a message, a kind that callers can test without parsing
// text, and an optional cause. Wrap("failed to load app", cause) yields an
// error whose message reads "failed to load app: <cause message>" and whose
// cause chain still holds the original, so Is(kind) finds it. Errors are
// cheap to copy (the cause is shared) and immutable once built.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace pontrel::platform::base {

// What went wrong, coarsely, for callers that branch on it. Most errors are
// kOther; a kind is set where a caller needs to tell it apart.
enum class ErrorKind {
  kOther,
  kNotFound,
  kInvalidArgument,
  kAlreadyExists,
  kUnauthenticated,
  kPermissionDenied,
  kDeadlineExceeded,
  kCanceled,
  kNotImplemented,
  kUnavailable,
  kResourceExhausted,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}

  // The whole text, causes included ("context: cause").
  const std::string& message() const { return message_; }
  // The kind given to this error; a wrapper inherits the kind of its cause.
  ErrorKind kind() const { return kind_; }
  // The wrapped error, or null.
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain (this one when nothing is wrapped).
  const Error& Root() const;
  // True when this error or any error it wraps has the kind.
  bool Is(ErrorKind kind) const;

  friend Error Wrap(std::string_view context, Error cause);
  friend Error WrapWithText(std::string message, Error cause);

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  std::shared_ptr<const Error> cause_;
};

// "context: cause", keeping the cause (and its kind) attached.
Error Wrap(std::string_view context, Error cause);
// An error with a fully formed message that still keeps `cause` attached
// (what Go's "%w" in the middle of a text gives).
Error WrapWithText(std::string message, Error cause);

inline Error NotFoundError(std::string message) {
  return Error(std::move(message), ErrorKind::kNotFound);
}
inline Error InvalidArgumentError(std::string message) {
  return Error(std::move(message), ErrorKind::kInvalidArgument);
}
inline Error NotImplementedError(std::string message) {
  return Error(std::move(message), ErrorKind::kNotImplemented);
}

inline bool IsNotFound(const Error& error) { return error.Is(ErrorKind::kNotFound); }

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// std::unexpected(error) spelled shorter at return sites.
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected(Error(std::move(message), kind));
}

}  // namespace pontrel::platform::base

namespace pontrel {
using platform::base::Error;
using platform::base::ErrorKind;
using platform::base::Fail;
using platform::base::IsNotFound;
using platform::base::Result;
using platform::base::Status;
using platform::base::Wrap;
using platform::base::WrapWithText;
}  // namespace pontrel
