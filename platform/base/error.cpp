/*
 * Builds and walks chains of errors, in which each wrapper shares ownership of its cause and takes
 * over its kind.
 */
#include "platform/base/error.h"

namespace pontrel::platform::base {

const Error& Error::Root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

Error Wrap(std::string_view context, Error cause) {
  std::string message;
  message.reserve(context.size() + 2 + cause.message().size());
  message.append(context).append(": ").append(cause.message());
  return WrapWithText(std::move(message), std::move(cause));
}

Error WrapWithText(std::string message, Error cause) {
  // The kind must be read before the next line moves `cause` away.
  Error e(std::move(message), cause.kind());
  // Held as const, since copies of the wrapper share this one object.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

}  // namespace pontrel::platform::base
