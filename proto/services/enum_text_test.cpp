/*
 * Checks that EnumText gives names for declared values and digits for the rest, with numbers cast
 * in code as well as decoded from bytes.
 */
#include "proto/services/enum_text.h"

#include <gtest/gtest.h>

#include "proto/common.pb.h"
#include "proto/config_sync.pb.h"
#include "proto/plugin.pb.h"

namespace {

using pontrel::proto::services::EnumText;

TEST(EnumTextTest, NamesOrDecimalDigits) {
  struct Case {
    const char* trace;
    // Filled in while the table is built. Each row may use a different enum type, so the template
    // has to be called per row and the loop compares plain strings.
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"PONG", EnumText(pontrel::PONG), "PONG"},
      {"FAILED", EnumText(pontrel::FAILED), "FAILED"},
      {"ReloadPhase 7", EnumText(static_cast<pontrel::ReloadPhase>(7)), "7"},
      {"ACCESS_TOKEN", EnumText(pontrel::ConfigurationChange::ACCESS_TOKEN), "ACCESS_TOKEN"},
      {"EntityType 42", EnumText(static_cast<pontrel::ConfigurationChange::EntityType>(42)), "42"},
      {"DELETE", EnumText(pontrel::ConfigurationChange::DELETE), "DELETE"},
      {"UNHEALTHY", EnumText(pontrel::HealthStatus::UNHEALTHY), "UNHEALTHY"},
      {"agent DONE", EnumText(plugin::AgentMessageChunk::DONE), "DONE"},
      {"PLUGIN_ERROR", EnumText(plugin::OpenSessionResponse::PLUGIN_ERROR), "PLUGIN_ERROR"},
      {"endpoint ERROR", EnumText(plugin::EndpointResponseChunk::ERROR), "ERROR"},
      {"ChunkType 7", EnumText(static_cast<plugin::EndpointResponseChunk::ChunkType>(7)), "7"},
      {"negative", EnumText(static_cast<pontrel::ReloadPhase>(-1)), "-1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, c.want) << c.trace;
  }
}

TEST(EnumTextTest, DecodedUnknownNumberPrintsAsItself) {
  pontrel::ConfigurationChange change;
  // 0x10 is the tag of field 2 as a varint (2 * 8 + 0 = 16), and 0x2a is 42. The parser keeps the
  // undeclared number.
  ASSERT_TRUE(change.ParseFromString(std::string("\x10\x2a", 2)));  // entity_type = 42
  EXPECT_EQ(EnumText(change.entity_type()), "42");
  // The bytes do not set change_type, so it reads as its default, whose name is CREATE.
  EXPECT_EQ(EnumText(change.change_type()), "CREATE");
}

}  // namespace
