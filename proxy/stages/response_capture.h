#pragma once
// A vendor's whole answer held back from the client until the response
// hooks and filters have run.
//
// Nothing reaches the client before WriteToClient, which writes at most
// once: the answer decompressed (when its Content-Encoding is gzip or
// Brotli and decoding succeeds) with its own length. The modifying
// operations do nothing once the answer is written.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "models/records.h"
#include "platform/base/error.h"
#include "platform/http/headers.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "proxy/core/response_hooks.h"

namespace pontrel::proxy::stages {

class BufferedCapture {
 public:
  int status = 0;                  // 0 until the upstream's status is stored
  platform::http::Headers header;  // the upstream's headers, hop-by-hop removed
  std::string buffer;

  // The buffer decompressed by its Content-Encoding; the raw bytes (and an
  // error line) when that fails. The buffer itself is not changed.
  std::string CapturedBody() const;
  // The given map becomes the whole header set (names canonical).
  void ModifyHeaders(const core::HeaderMap& headers);
  void ModifyBody(std::string body);
  void ModifyStatusCode(int code);
  // Decodes the buffer in place and drops Content-Encoding; on failure
  // nothing changes: "decompression failed for encoding \"<enc>\": <cause>".
  Status TryDecompression();
  void WriteToClient(platform::http::ResponseWriter& w);

  bool written() const { return written_; }

 private:
  bool written_ = false;
  bool decompressed_ = false;
};

// The first value of every header, under its canonical name.
core::HeaderMap FirstValues(const platform::http::Headers& headers);

// Runs the header and body hooks of `hooks` over the capture. Fails, with
// nothing hooked, when the request has no ID ("request ID not found in
// context - requestIDMiddleware not configured").
boost::asio::awaitable<Status> ExecuteBufferedResponseHooks(core::ResponseHookManager& hooks,
                                                            BufferedCapture& capture,
                                                            const models::LLM& llm,
                                                            const models::App& app,
                                                            const platform::http::Request& r);

}  // namespace pontrel::proxy::stages
