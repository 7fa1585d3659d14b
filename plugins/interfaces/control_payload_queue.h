#pragma once
// What the management service for plugins needs of an edge's control
// payload queue: plugins hand it opaque payloads meant for the control side,
// and it tells how many are still unsent. The edge's queue implements it;
// standalone and control instances attach none.

#include <cstdint>
#include <map>
#include <string>

#include "platform/base/error.h"

namespace pontrel::plugins::interfaces {

class ControlPayloadQueueInterface {
 public:
  virtual ~ControlPayloadQueueInterface() = default;

  // The number of payloads not yet sent.
  virtual int64_t GetPendingCount() = 0;

  // Stores one payload of the plugin for a later batch.
  virtual Status QueuePayload(uint32_t plugin_id, const std::string& payload,
                              const std::string& correlation_id,
                              const std::map<std::string, std::string>& metadata) = 0;
};

}  // namespace pontrel::plugins::interfaces
