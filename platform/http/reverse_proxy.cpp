#include "platform/http/reverse_proxy.h"

#include <string>
#include <vector>

namespace pontrel::platform::http {
namespace {

// Whether a field ends at this hop, whatever the case of its name: its
// length picks the one or two names it can be.
bool IsHopByHop(std::string_view name) {
  switch (name.size()) {
    case 2:
      return HeaderNameEqual(name, "Te");
    case 7:
      return HeaderNameEqual(name, "Trailer") || HeaderNameEqual(name, "Upgrade");
    case 10:
      return HeaderNameEqual(name, "Connection") || HeaderNameEqual(name, "Keep-Alive");
    case 16:
      return HeaderNameEqual(name, "Proxy-Connection");
    case 17:
      return HeaderNameEqual(name, "Transfer-Encoding");
    case 18:
      return HeaderNameEqual(name, "Proxy-Authenticate");
    case 19:
      return HeaderNameEqual(name, "Proxy-Authorization");
    default:
      return false;
  }
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

HopByHopFields::HopByHopFields(const Headers& headers) {
  // The names that Connection adds, copied: the fields they lie in go too.
  // The usual token ("keep-alive") is a hop-by-hop name already and adds
  // nothing.
  for (const HeaderField& f : headers) {
    if (!HeaderNameEqual(f.name, "Connection")) continue;
    const std::string_view value = f.value;
    size_t i = 0;
    while (i <= value.size()) {
      size_t comma = value.find(',', i);
      if (comma == std::string_view::npos) comma = value.size();
      std::string_view token = Trim(value.substr(i, comma - i));
      if (!token.empty() && !IsHopByHop(token)) named_.emplace_back(token);
      i = comma + 1;
    }
  }
}

bool HopByHopFields::operator()(std::string_view name) const {
  if (IsHopByHop(name)) return true;
  for (const std::string& n : named_) {
    if (HeaderNameEqual(name, n)) return true;
  }
  return false;
}

void RemoveHopByHopHeaders(Headers& headers) {
  // One pass over the fields rather than one per name.
  headers.DelIf(HopByHopFields(headers));
}

void AppendForwardedFor(Headers& headers, std::string_view remote_addr) {
  std::string_view ip = remote_addr;
  if (!ip.empty() && ip.front() == '[') {
    size_t close = ip.find(']');
    ip = close == std::string_view::npos ? ip : ip.substr(1, close - 1);
  } else if (size_t colon = ip.rfind(':'); colon != std::string_view::npos &&
                                           ip.find(':') == colon) {
    ip = ip.substr(0, colon);
  }
  if (ip.empty()) return;
  std::string value;
  for (const HeaderField& f : headers) {
    if (!HeaderNameEqual(f.name, "X-Forwarded-For")) continue;
    if (!value.empty()) value += ", ";
    value += f.value;
  }
  if (!value.empty()) value += ", ";
  value += ip;
  headers.Set("X-Forwarded-For", value);
}

void SetContentLength(Headers& headers, size_t size) {
  headers.Del("Transfer-Encoding");
  headers.Set("Content-Length", std::to_string(size));
}

boost::asio::awaitable<Status> RelayResponse(ResponseStream& upstream, ResponseWriter& w) {
  Headers& out = w.header();
  out.reserve(out.size() + upstream.headers().size());
  for (const HeaderField& f : upstream.headers()) out.AddCanonical(f.name, f.value);
  RemoveHopByHopHeaders(out);
  w.WriteHeader(upstream.status());
  constexpr size_t kMaxUnsentBytes = 64 << 10;
  size_t unsent = 0;  // written since the last flush
  for (;;) {
    Result<std::string_view> piece = co_await upstream.Next();
    if (!piece) co_return std::unexpected(Wrap("failed to relay upstream answer", piece.error()));
    if (piece->empty()) break;
    w.Write(*piece);
    unsent += piece->size();
    // What already waits goes out in the same write, up to a bound: a loop
    // on another thread may keep more coming. The first piece never waits,
    // so the framing is the same however fast the upstream is.
    if (w.headers_sent() && unsent < kMaxUnsentBytes &&
        upstream.WhatIsReady() != ResponseStream::Ready::kNothing) {
      continue;
    }
    if (Status sent = co_await w.Flush(); !sent) {
      co_return std::unexpected(Wrap("failed to relay upstream answer", sent.error()));
    }
    unsent = 0;
  }
  co_return Status{};
}

}  // namespace pontrel::platform::http
