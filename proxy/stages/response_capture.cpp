/*
 * Holds an upstream answer in memory, lets the response hooks rewrite it, and then sends it to the
 * client decoded. The header hook runs first and its changes are applied before the body hook sees
 * the decoded body with matching headers. Body and Content-Encoding have to stay in step
 * throughout, because the final write decodes the buffer by whatever encoding the header set still
 * names.
 */
#include "proxy/stages/response_capture.h"

#include "logger/logger.h"
#include "proxy/core/context.h"
#include "proxy/stages/decompress.h"

namespace pontrel::proxy::stages {
using namespace pontrel::proxy::core;

HeaderMap FirstValues(const platform::http::Headers& headers) {
  HeaderMap out;
  // try_emplace keeps the entry already there: of two Set-Cookie fields "a=1" and "b=2" only "a=1"
  // is kept, so a header set rebuilt from this map has lost the second.
  for (const platform::http::HeaderField& f : headers) out.try_emplace(f.name, f.value);
  return out;
}

std::string BufferedCapture::CapturedBody() const {
  auto decoded = DecompressResponseBody(buffer, header.Get("Content-Encoding"));
  if (!decoded) {
    logger::Errorf("CapturedBody: Failed to decompress body: %v", decoded.error().message());
    return buffer;
  }
  return std::move(*decoded);
}

void BufferedCapture::ModifyHeaders(const HeaderMap& headers) {
  if (written_) return;
  platform::http::Headers fresh;
  for (const auto& [name, value] : headers) fresh.Set(name, value);
  header = std::move(fresh);
}

void BufferedCapture::ModifyBody(std::string body) {
  if (!written_) buffer = std::move(body);
}

void BufferedCapture::ModifyStatusCode(int code) {
  if (!written_) status = code;
}

Status BufferedCapture::TryDecompression() {
  std::string encoding(header.Get("Content-Encoding"));
  if (!encoding.empty()) {
    auto decoded = DecompressResponseBody(buffer, encoding);
    if (!decoded) {
      return Fail(WrapWithText(
          "decompression failed for encoding \"" + encoding + "\": " + decoded.error().message(),
          decoded.error()));
    }
    buffer = std::move(*decoded);
    // Has to go together with the encoded bytes, or the client would try to decode plain text. It
    // also makes a second call find nothing left to decode.
    header.Del("Content-Encoding");
  }
  decompressed_ = true;
  return {};
}

void BufferedCapture::WriteToClient(platform::http::ResponseWriter& w) {
  if (written_) return;
  if (!decompressed_) {
    // A failure is only logged: buffer and Content-Encoding are unchanged, so the client gets the
    // encoded bytes still labelled as such.
    if (Status s = TryDecompression(); !s) {
      logger::Errorf("WriteToClient: Failed to decompress body: %v", s.error().message());
    }
  }
  // Measured after decoding: 300 gzip bytes that unpack to 1200 are sent with a length of 1200.
  // The captured Content-Length is skipped in both loops below.
  const size_t n = buffer.size();
  if (n > 0) w.header().Set("Content-Length", std::to_string(n));
  // Clearing needs its own pass before the adding one. Deleting and adding in a single loop would
  // make the second of two equal names, such as Set-Cookie, erase the first.
  for (const platform::http::HeaderField& f : header) {
    if (f.name == "Content-Length") continue;
    w.header().Del(f.name);
  }
  for (const platform::http::HeaderField& f : header) {
    if (f.name == "Content-Length") continue;
    w.header().AddCanonical(f.name, f.value);
  }
  // Headers must be complete by now, since they go out with the status. With status 0 the choice
  // of code is left to the writer.
  if (status != 0) w.WriteHeader(status);
  if (n > 0) w.Write(buffer);
  written_ = true;
}

boost::asio::awaitable<Status> ExecuteBufferedResponseHooks(ResponseHookManager& hooks,
                                                            BufferedCapture& capture,
                                                            const models::LLM& llm,
                                                            const models::App& app,
                                                            const platform::http::Request& r) {
  std::string_view request_id = TextOf(r, kRequestIDKey);
  // Checked before the pass-through shortcut, so a missing ID fails even when the hooks would
  // change nothing.
  if (request_id.empty()) {
    co_return Fail("request ID not found in context - requestIDMiddleware not configured");
  }
  // Hooks that change nothing leave the captured answer as it is.
  if (hooks.PassesThrough()) co_return Status{};
  auto context = std::make_shared<PluginContext>();
  context->RequestID = std::string(request_id);
  context->LLMSlug = llm.name;
  context->LLMID = llm.id;
  context->AppID = app.id;
  context->UserID = app.user_id;

  HeadersRequest headers_request{FirstValues(capture.header), context};
  Result<HeadersResponse> headers = co_await hooks.ExecuteOnBeforeWriteHeaders(headers_request);
  if (!headers) co_return Fail(Wrap("header hook failed", headers.error()));
  if (headers->Modified) capture.ModifyHeaders(headers->Headers);
  HeaderMap current = headers->Modified ? headers->Headers : headers_request.Headers;

  std::string body = capture.CapturedBody();
  // The body hook receives decoded bytes, so its headers must not name an encoding. If it returns
  // them with a changed body, the final write then leaves that body as it is.
  current.erase("Content-Encoding");
  current["Content-Length"] = std::to_string(body.size());
  ResponseWriteRequest body_request{std::move(body), std::move(current), context};
  Result<ResponseWriteResponse> written = co_await hooks.ExecuteOnBeforeWrite(body_request);
  // Changes made by the header hook are already in the capture at this point and are not undone.
  if (!written) co_return Fail(Wrap("body hook failed", written.error()));
  if (written->Modified) {
    capture.ModifyBody(std::move(written->Body));
    capture.ModifyHeaders(written->Headers);
  }
  co_return Status{};
}

}  // namespace pontrel::proxy::stages
