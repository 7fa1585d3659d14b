#pragma once
// The NIB identity broker module's start-up values: its loggers, the
// tagged loggers of its components, and the one certificate manager that
// its providers component creates over a FileLoader (no file directory,
// empty secret, its own default logger, list migration off). Nothing in
// the gateway calls them; the lasting effect is the manager's cache sweep
// (every 600 s on the SweepTimer). Building the providers component also
// seeds the C library's pseudo-random source (srand) with the clock; that
// source serves nothing security-related in this process.

#include <memory>

#include "support/gateway/cert_manager.h"
#include "support/gateway/log.h"

namespace pontrel::support::nib {

// `log` (prefixed text format: the "prefix" field before the message) and
// `rawLog` (message text only, level info), both on standard error.
struct Loggers {
  gateway::Logger log{gateway::LogFormat::kPrefixed};
  gateway::Logger rawLog{gateway::LogFormat::kRaw};
};
const Loggers& LogComponent();

// Sets the level of `log` from NORQ_LOGLEVEL (read again at each call) and
// returns it.
const gateway::Logger& Get();

struct Module {
  Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Tagged loggers: `log` with the field "prefix" set to the tag.
  gateway::LogEntry NorqApiLogger;           // "NORQ_API"
  gateway::LogEntry ConfigLogger;            // "CONFIG"
  gateway::LogEntry InMemoryStoreLogger;     // "NIB IN-MEMORY STORE"
  gateway::LogEntry RedisStoreLogger;        // "NIB REDIS STORE"
  gateway::LogEntry MongoStoreLogger;        // untagged
  gateway::LogEntry DummyIdHandlerLogger;    // "[DUMMY ID HANDLER]"
  gateway::LogEntry NorqIdHandlerLogger;     // "NORQ ID HANDLER"
  gateway::LogEntry FileLoaderLogger;        // "CERT FILE LOADER"
  gateway::LogEntry AdAuthLogger;            // "AD AUTH"
  gateway::LogEntry ProxyProviderLogger;     // "PROXY PROVIDER"
  gateway::LogEntry ReverseProxyLogger;      // "Reverse proxy"
  gateway::LogEntry SamlAuthLogger;          // "SAML AUTH"
  gateway::LogEntry SocialAuthLogger;        // "SOCIAL AUTH"
  gateway::LogEntry InitializerLogger;       // "NIB INITIALIZER"

  std::unique_ptr<gateway::CertificateManager> CertManager;
};

// Builds the module on the first call (thread-safe) and returns it.
const Module& Init();

}  // namespace pontrel::support::nib
