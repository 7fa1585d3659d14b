/*
 * Checks the conversions between the in-process hook records and the plugin protocol's messages.
 * One test builds an authentication record with a nested request and context and reads it back
 * from the message; the other carries context updates from a response message through FromMessage
 * and ApplyContextUpdates into a context's metadata.
 */
#include "plugins/hook_messages.h"

#include <gtest/gtest.h>

namespace pontrel::plugins {
namespace {

TEST(HookMessages, MetadataReachesAPluginProcessAsTextOnly) {
  interfaces::PluginContext context;
  context.RequestID = "req-1";
  context.LLMID = 3;
  context.AppID = 42;
  context.Metadata["edge_id"] = "edge-a";
  context.Metadata["retries"] = 2;
  context.Metadata["flags"] = boost::json::array{1, 2};
  auto request = std::make_shared<interfaces::PluginRequest>();
  request->Method = "POST";
  request->Headers["Authorization"] = "Bearer abc";
  request->Context = std::make_shared<interfaces::PluginContext>(context);
  interfaces::AuthRequest auth{.Credential = "abc", .AuthType = "bearer", .Request = request};

  plugin::AuthRequest m = ToMessage(auth);
  EXPECT_EQ(m.credential(), "abc");
  EXPECT_EQ(m.request().method(), "POST");
  EXPECT_EQ(m.request().headers().at("Authorization"), "Bearer abc");
  // The record holds its context only inside the request, yet the message carries it twice, at the
  // top level and within the request, so both are checked. The number and the array must stay as
  // keys with empty text, not drop out, since at() needs the key to exist.
  for (const plugin::PluginContext& c : {m.context(), m.request().context()}) {
    EXPECT_EQ(c.app_id(), 42u);
    EXPECT_EQ(c.metadata().at("edge_id"), "edge-a");
    EXPECT_EQ(c.metadata().at("retries"), "");
    EXPECT_EQ(c.metadata().at("flags"), "");
  }
  // In process the values keep their kinds.
  EXPECT_EQ(request->Context->Metadata["retries"].as_int64(), 2);
}

TEST(HookMessages, ContextUpdatesBecomeTextMetadata) {
  interfaces::PluginContext context;
  ASSERT_TRUE(context.Metadata.empty());
  plugin::PluginResponse m;
  m.set_modified(true);
  (*m.mutable_context_updates())["tier"] = "gold";
  (*m.mutable_context_updates())["region"] = "eu";
  interfaces::PluginResponse r = FromMessage(m);
  ApplyContextUpdates(context, r.ContextUpdates);
  ASSERT_EQ(context.Metadata.size(), 2u);
  EXPECT_EQ(context.Metadata["tier"].as_string(), "gold");
  EXPECT_EQ(context.Metadata["region"].as_string(), "eu");
}

}  // namespace
}  // namespace pontrel::plugins
