/*
 * Builds the broker's loggers and certificate manager once and hands out references to them. The
 * loggers live in one function-local static, which Get updates from the environment and
 * LogComponent exposes read-only. Init constructs the Module, whose tagged entries all come from
 * that shared log.
 */
#include "support/nib/nib.h"

#include <chrono>
#include <cstdlib>

#include "support/nib/file_loader.h"

namespace pontrel::support::nib {
namespace {

gateway::LogEntry Tagged(const char* tag) { return Get().WithField("prefix", tag); }

// Constructed on first use, so the loggers exist whichever caller arrives first, even during
// static initialisation.
Loggers& MutableLoggers() {
  static Loggers loggers;
  return loggers;
}

}  // namespace

const Loggers& LogComponent() { return MutableLoggers(); }

const gateway::Logger& Get() {
  // Every caller sees the same environment and sets the same level.
  gateway::Logger& log = MutableLoggers().log;
  log.SetLevel(gateway::LogLevelFromEnv());
  return log;
}

// In the order the components initialise: the logger users first, the
// providers (file loader, certificate manager, seeding) after them.
Module::Module()
    : NorqApiLogger(Tagged("NORQ_API")),
      ConfigLogger(Tagged("CONFIG")),
      InMemoryStoreLogger(Tagged("NIB IN-MEMORY STORE")),
      RedisStoreLogger(Tagged("NIB REDIS STORE")),
      MongoStoreLogger(Get().Entry()),
      DummyIdHandlerLogger(Tagged("[DUMMY ID HANDLER]")),
      NorqIdHandlerLogger(Tagged("NORQ ID HANDLER")),
      FileLoaderLogger(Tagged("CERT FILE LOADER")),
      AdAuthLogger(Tagged("AD AUTH")),
      ProxyProviderLogger(Tagged("PROXY PROVIDER")),
      ReverseProxyLogger(Tagged("Reverse proxy")),
      SamlAuthLogger(Tagged("SAML AUTH")),
      SocialAuthLogger(Tagged("SOCIAL AUTH")),
      InitializerLogger(Tagged("NIB INITIALIZER")),
      CertManager(gateway::NewCertificateManager(std::make_shared<FileLoader>("", FileLoaderLogger),
                                                 "", nullptr, false)) {
  // The cast to unsigned keeps the low bits of the nanosecond count, the ones that differ between
  // starts.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::srand(static_cast<unsigned>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
}

const Module& Init() {
  // A static local: later calls return the same module and neither reseed nor create a second
  // manager.
  static const Module module;
  return module;
}

}  // namespace pontrel::support::nib
