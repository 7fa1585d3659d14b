#pragma once
// The vendor-specific knowledge of the request screening: turning a
// vendor's request body into chat messages for the filter scripts, and
// writing the messages a script returns back into the vendor's body.
//
// Extractors exist for "openai", "anthropic", "google_ai", "vertex" and
// "ollama" and are found ignoring the case of the vendor name;
// reconstructors exist for the same five names and are found only under
// the exact name. Both registries are filled once and only read after, so
// they are safe to share between threads.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/tengo/host_value.h"
#include "quillet/llms/messages.h"

namespace pontrel::proxy::stages {

class MessageExtractor {
 public:
  virtual ~MessageExtractor() = default;
  virtual Result<std::vector<quillet::llms::MessageContent>> ExtractMessages(
      std::string_view body) const = 0;
  virtual std::string VendorName() const = 0;
};

class MessageReconstructor {
 public:
  virtual ~MessageReconstructor() = default;
  // Each message is a map as a script returns it; its "role" and "content"
  // are read, and a message without text in both is left out.
  virtual Result<std::string> Reconstruct(const std::vector<platform::tengo::HostMap>& messages,
                                          std::string_view body) const = 0;
  virtual std::string VendorName() const = 0;
};

class MessageExtractorRegistry {
 public:
  void Register(std::unique_ptr<MessageExtractor> extractor);
  // "no message extractor for vendor: <vendor>" when none is registered.
  Result<std::vector<quillet::llms::MessageContent>> Extract(std::string_view vendor,
                                                             std::string_view body) const;

 private:
  std::map<std::string, std::unique_ptr<MessageExtractor>, std::less<>> extractors_;
};

class MessageReconstructorRegistry {
 public:
  void Register(std::unique_ptr<MessageReconstructor> reconstructor);
  // "no message reconstructor for vendor: <vendor>" when none is registered.
  Result<std::string> Reconstruct(std::string_view vendor,
                                  const std::vector<platform::tengo::HostMap>& messages,
                                  std::string_view body) const;

 private:
  std::map<std::string, std::unique_ptr<MessageReconstructor>, std::less<>> reconstructors_;
};

// The registries with the five vendors registered.
void RegisterDefaultMessageCodecs(MessageExtractorRegistry& extractors,
                                  MessageReconstructorRegistry& reconstructors);

// The registries of the proxy's request screening: the five vendors,
// registered once on first use.
const MessageExtractorRegistry& DefaultMessageExtractors();
const MessageReconstructorRegistry& DefaultMessageReconstructors();

}  // namespace pontrel::proxy::stages
