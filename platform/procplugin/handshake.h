#pragma once
// The first line a plugin process prints on its standard output, which
// tells the host how to reach it:
//
//   CORE|APP|NETWORK|ADDRESS|PROTOCOL[|CERT]
//
// CORE is the version of the process-plugin protocol itself (1), APP the
// application's protocol version, NETWORK "unix" or "tcp", ADDRESS a socket
// path or host:port, PROTOCOL "grpc" or "netrpc", and CERT an optional
// base64 server certificate for mutual TLS, which this host never asks for.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace pontrel::platform::procplugin {

struct Handshake {
  int core_version = 0;
  int app_version = 0;
  std::string network;
  std::string address;
  std::string protocol;
  std::string cert;
};

// Parses one line (a trailing "\n" or "\r\n" is ignored) and accepts only
// what this host speaks: core version 1, the given app version, network
// "unix" or "tcp" with a non-empty address, and protocol "grpc". Errors
// name the field and the value that was refused, and quote the line.
Result<Handshake> ParseHandshakeLine(std::string_view line, int app_version);

}  // namespace pontrel::platform::procplugin
