// Golden wire forms of the protocol messages: field numbers, packing,
// presence, unknown fields and one-of behaviour, checked against bytes
// written out by hand from the wire format.

#include <functional>
#include <memory>
#include <string>

#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include "pontrel/proto/pontrel_management/service.pb.h"
#include "proto/common.pb.h"
#include "proto/config_provider.pb.h"
#include "proto/config_sync.pb.h"
#include "proto/loomdesk_management/loomdesk_management.pb.h"
#include "proto/plugin.pb.h"
#include "proto/plugin_events.pb.h"

namespace {

using google::protobuf::Message;

// Gives lower-case byte pairs with single spaces, the same form as GoldenCase::hex, so a mismatch
// can be read byte by byte. No bytes give an empty string. The loop variable is unsigned because a
// negative char would index outside kDigits.
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

// Uses EXPECT_TRUE because GoogleTest's ASSERT macros return without a value and cannot be used in
// a function that returns a string.
std::string Encode(const Message& message) {
  std::string bytes;
  EXPECT_TRUE(message.SerializeToString(&bytes));
  return bytes;
}

// Holds a factory rather than a message: the parameter generator copies the cases, and a
// unique_ptr member could not be copied.
struct GoldenCase {
  const char* name;
  std::function<std::unique_ptr<Message>()> make;
  const char* hex;  // expected encoding, bytes in hex separated by spaces
};

// Each field starts with a tag, a varint of (field number << 3) | wire type, where type 0 is a
// varint, 1 is eight fixed bytes and 2 is length-delimited. From field 16 on the tag takes two
// bytes. The expected bytes list fields by number, whatever order the setters run in.
const GoldenCase kGoldenCases[] = {
    // Zero values have implicit presence: nothing goes on the wire.
    {"empty LLMConfig", [] { return std::make_unique<pontrel::LLMConfig>(); }, ""},
    {"LLMConfig with zero scalars",
     [] {
       auto m = std::make_unique<pontrel::LLMConfig>();
       m->set_id(0);
       m->set_is_active(false);
       m->set_metadata("");
       return m;
     },
     ""},
    {"empty EdgeMessage", [] { return std::make_unique<pontrel::EdgeMessage>(); }, ""},
    {"reload report in phase PONG",
     [] {
       // PONG is the enum's zero value, so a report in this phase cannot be told from an empty one
       // on the wire.
       auto m = std::make_unique<pontrel::ConfigurationReloadResponse>();
       m->set_phase(pontrel::PONG);
       return m;
     },
     ""},
    {"UnregisterEdge answer", [] { return std::make_unique<google::protobuf::Empty>(); }, ""},
    {"plugin GetManifestRequest",
     [] { return std::make_unique<plugin::GetManifestRequest>(); }, ""},
    {"plugin GetObjectHookRegistrationsRequest",
     [] { return std::make_unique<plugin::GetObjectHookRegistrationsRequest>(); }, ""},
    {"empty PingResponse", [] { return std::make_unique<plugin::PingResponse>(); }, ""},
    {"config provider GetManifestRequest",
     [] { return std::make_unique<config_provider::GetManifestRequest>(); }, ""},

    // Repeated numbers are packed into one length-delimited field 22.
    {"LLMConfig filter_ids 7, 3",
     [] {
       // The tag is 22 << 3 | 2 = 178, as a varint b2 01. Then come the length 02 and the ids in
       // the order they were added, not sorted.
       auto m = std::make_unique<pontrel::LLMConfig>();
       m->add_filter_ids(7);
       m->add_filter_ids(3);
       return m;
     },
     "b2 01 02 07 03"},
    {"StoreAppRequest llm_ids keep field 20 after the gap",
     [] {
       // Field 20 has the tag 162, written a2 01. The length 03 counts bytes, not ids: 1 takes one
       // byte and 300 takes two, ac 02.
       auto m = std::make_unique<pontrel_management::StoreAppRequest>();
       m->set_app_id(5);
       m->add_llm_ids(1);
       m->add_llm_ids(300);
       return m;
     },
     "10 05 a2 01 03 01 ac 02"},

    // Field numbers with gaps are the wire numbers.
    {"ObjectHookRequest object_json 10, metadata 20, timestamp 21",
     [] {
       // The metadata entry is a nested message of 06 bytes: 0a 01 6b for the key "k" and 12 01 76
       // for the value "v".
       auto m = std::make_unique<plugin::ObjectHookRequest>();
       m->set_object_json("{}");
       (*m->mutable_metadata())["k"] = "v";
       m->set_timestamp(1);
       return m;
     },
     "52 02 7b 7d a2 01 06 0a 01 6b 12 01 76 a8 01 01"},
    {"ObjectHookResponse modified_object_json 10, message 30, modified 31",
     [] {
       // Tags 30 << 3 | 2 = 242 and 31 << 3 = 248 become f2 01 and f8 01.
       auto m = std::make_unique<plugin::ObjectHookResponse>();
       m->set_modified_object_json("x");
       m->set_message("m");
       m->set_modified(true);
       return m;
     },
     "52 01 78 f2 01 01 6d f8 01 01"},
    {"AnalyticsPulse compliance_events 13 and tool_calls 14",
     [] {
       // Elements of a repeated message field are sent even when empty, as 6a 00 and 72 00, so
       // their count is kept. is_compressed is set last but has number 10 and so comes first.
       auto m = std::make_unique<pontrel::AnalyticsPulse>();
       m->add_compliance_events();
       m->add_tool_calls();
       m->set_is_compressed(true);
       return m;
     },
     "50 01 6a 00 72 00"},

    // A one-of member set to an empty message is still sent.
    {"EdgeMessage with empty heartbeat",
     [] {
       // Calling the mutable accessor is enough to select the member; no field inside it has to be
       // set.
       auto m = std::make_unique<pontrel::EdgeMessage>();
       m->mutable_heartbeat();
       return m;
     },
     "12 00"},
    {"ControlMessage event frame",
     [] {
       auto m = std::make_unique<pontrel::ControlMessage>();
       // 3a is field 7 with two bytes of content, and inside it 20 02 is the event's field 4 with
       // value 2.
       m->mutable_event()->set_dir(2);
       return m;
     },
     "3a 02 20 02"},

    // Optional fields with presence are written when set, even to zero.
    {"loomdesk ListPluginsRequest is_active set false",
     [] {
       auto m = std::make_unique<loomdesk_management::ListPluginsRequest>();
       m->set_is_active(false);
       return m;
     },
     "18 00"},
    {"loomdesk ListPluginsRequest is_active unset",
     [] { return std::make_unique<loomdesk_management::ListPluginsRequest>(); }, ""},
    {"management LLMInfo monthly_budget set to 0",
     [] {
       auto m = std::make_unique<pontrel_management::LLMInfo>();
       // 69 is field 13 with wire type 1, a double: even zero takes eight bytes.
       m->set_monthly_budget(0);
       return m;
     },
     "69 00 00 00 00 00 00 00 00"},
    {"management ListLLMsRequest is_active false",
     [] {
       auto m = std::make_unique<pontrel_management::ListLLMsRequest>();
       m->set_is_active(false);
       return m;
     },
     "18 00"},
    {"management GetBudgetStatusResponse llm_id 0",
     [] {
       auto m = std::make_unique<pontrel_management::GetBudgetStatusResponse>();
       m->set_llm_id(0);
       return m;
     },
     "10 00"},
    {"loomdesk UpdateLLMPluginsRequest plugin_ids packed",
     [] {
       auto m = std::make_unique<loomdesk_management::UpdateLLMPluginsRequest>();
       // Field 3 packed is 1a (3 << 3 | 2), not the 18 that a single varint would carry.
       m->add_plugin_ids(1);
       m->add_plugin_ids(2);
       return m;
     },
     "1a 02 01 02"},

    // Maps travel as entries with the key in field 1 and the value in 2.
    {"EdgeMetrics custom_metrics maps to double",
     [] {
       // The entry is 0c = 12 bytes: three for the key and nine for the value, which is the tag 11
       // and the little-endian double 1.0. A single entry keeps the expected bytes fixed, as
       // protobuf promises no order for map entries.
       auto m = std::make_unique<pontrel::EdgeMetrics>();
       (*m->mutable_custom_metrics())["a"] = 1.0;
       return m;
     },
     "32 0c 0a 01 61 11 00 00 00 00 00 00 f0 3f"},
    {"plugin_events PublishRequest fields",
     [] {
       auto m = std::make_unique<plugin_events::PublishRequest>();
       m->set_topic("t");
       // The length is given explicitly because the payload contains a zero byte, at which a plain
       // C string would end.
       m->set_payload(std::string("\xff\x00", 2));
       m->set_direction(1);
       m->set_plugin_id("7");
       return m;
     },
     "0a 01 74 12 02 ff 00 18 01 22 01 37"},
};

class GoldenEncodingTest : public testing::TestWithParam<GoldenCase> {};

// Checks both directions for each case: the built message must give the golden bytes, and those
// bytes must decode to a message with the same encoding and the same text form.
TEST_P(GoldenEncodingTest, EncodesAndDecodesBack) {
  const GoldenCase& c = GetParam();
  std::unique_ptr<Message> message = c.make();
  std::string bytes = Encode(*message);
  EXPECT_EQ(Hex(bytes), c.hex);

  // New() makes an empty message of the same concrete type behind the base pointer; the caller
  // owns it.
  std::unique_ptr<Message> decoded(message->New());
  ASSERT_TRUE(decoded->ParseFromString(bytes));
  EXPECT_EQ(Encode(*decoded), bytes);
  EXPECT_EQ(decoded->ShortDebugString(), message->ShortDebugString());
}

// Test names may hold only letters, digits and underscores, so other characters are replaced:
// "LLMConfig filter_ids 7, 3" becomes "LLMConfig_filter_ids_7__3". The results must stay unique,
// so two case names must not differ in punctuation alone.
INSTANTIATE_TEST_SUITE_P(Messages, GoldenEncodingTest, testing::ValuesIn(kGoldenCases),
                         [](const testing::TestParamInfo<GoldenCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p) {
                             // isalnum is undefined for negative values, hence the cast.
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

// The repeated 3 must survive, as the field is a list and not a set. 100000 takes three varint
// bytes, so the ids have mixed widths inside the packed block.
TEST(WireFormatTest, PackedIdsKeepTheirOrder) {
  pontrel::LLMConfig sent;
  for (uint32_t id : {7u, 3u, 3u, 100000u}) sent.add_filter_ids(id);
  pontrel::LLMConfig received;
  ASSERT_TRUE(received.ParseFromString(Encode(sent)));
  EXPECT_EQ(std::vector<uint32_t>(received.filter_ids().begin(), received.filter_ids().end()),
            (std::vector<uint32_t>{7, 3, 3, 100000}));
}

TEST(WireFormatTest, UnpackedRepeatedNumbersAreReadToo) {
  // Two separate varint entries of field 3 instead of one packed field.
  loomdesk_management::UpdateLLMPluginsRequest received;
  // 18 is field 3 with wire type 0. Parsers must accept this form for a packable field, whichever
  // form the schema makes them write.
  ASSERT_TRUE(received.ParseFromString(std::string("\x18\x05\x18\x09", 4)));
  ASSERT_EQ(received.plugin_ids_size(), 2);
  EXPECT_EQ(received.plugin_ids(0), 5u);
  EXPECT_EQ(received.plugin_ids(1), 9u);
}

// A peer with a newer schema may send fields this one lacks; passing the message on must not lose
// them.
TEST(WireFormatTest, UnknownFieldsSurviveARoundTrip) {
  // Field 1 = 1, then field 99 (varint) and field 103 (bytes), which these
  // schemas do not declare.
  const std::string wire("\x08\x01\x98\x06\x01\xba\x06\x02\x38\x01", 10);
  struct Case {
    const char* name;
    std::unique_ptr<Message> message;
  };
  // The cases own their messages and cannot be copied, so the loop below takes them by reference.
  Case cases[] = {
      {"LLMConfig", std::make_unique<pontrel::LLMConfig>()},
      {"PluginContext", std::make_unique<pontrel_management::PluginContext>()},
      {"ObjectHookResponse", std::make_unique<plugin::ObjectHookResponse>()},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.message->ParseFromString(wire));
    // Comparing hex instead of raw strings makes a failure readable.
    EXPECT_EQ(Hex(Encode(*c.message)), Hex(wire));
  }
}

// On the wire nothing stops a sender from writing two members of a one-of. The parser drops the
// first when it meets the second, so re-encoding gives only the heartbeat.
TEST(WireFormatTest, OneofKeepsTheLastMemberOnTheWire) {
  // registration (1) with edge_id "a", then heartbeat (2) with edge_id "b".
  const std::string wire("\x0a\x03\x0a\x01\x61\x12\x03\x0a\x01\x62", 10);
  pontrel::EdgeMessage frame;
  ASSERT_TRUE(frame.ParseFromString(wire));
  EXPECT_EQ(frame.message_case(), pontrel::EdgeMessage::kHeartbeat);
  EXPECT_EQ(frame.heartbeat().edge_id(), "b");
  EXPECT_FALSE(frame.has_registration());
  EXPECT_EQ(Hex(Encode(frame)), "12 03 0a 01 62");
}

// The same rule through the setters: selecting heartbeat_response deletes the error with its
// contents, so any pointer to it taken earlier is dead.
TEST(WireFormatTest, SettingAOneofMemberClearsThePreviousOne) {
  pontrel::ControlMessage frame;
  frame.mutable_error()->set_fatal(true);
  frame.mutable_heartbeat_response()->set_shutdown_requested(true);
  EXPECT_EQ(frame.message_case(), pontrel::ControlMessage::kHeartbeatResponse);
  EXPECT_FALSE(frame.has_error());
  // 22 is field 4 with two bytes of content; inside, 20 01 is shutdown_requested, also field 4,
  // set to true.
  EXPECT_EQ(Hex(Encode(frame)), "22 02 20 01");
}

TEST(WireFormatTest, UnknownOneofMemberLeavesTheFrameEmpty) {
  // Field 9 is no member of ControlMessage: the frame decodes without one.
  pontrel::ControlMessage frame;
  // 4a is 9 << 3 | 2, followed by the length 0. Parsing succeeds, so a receiver has to handle
  // MESSAGE_NOT_SET and cannot count on a parse error.
  ASSERT_TRUE(frame.ParseFromString(std::string("\x4a\x00", 2)));
  EXPECT_EQ(frame.message_case(), pontrel::ControlMessage::MESSAGE_NOT_SET);
}

// Enums here are open: an unlisted number is stored as it came and written back, and the text form
// prints the number in place of a name. Code that switches on such a field must expect values
// outside the declared ones.
TEST(WireFormatTest, UndeclaredEnumNumbersAreKept) {
  // entity_type (2) = 42, change_type (1) = 7.
  pontrel::ConfigurationChange change;
  ASSERT_TRUE(change.ParseFromString(std::string("\x08\x07\x10\x2a", 4)));
  EXPECT_EQ(static_cast<int>(change.entity_type()), 42);
  EXPECT_EQ(static_cast<int>(change.change_type()), 7);
  EXPECT_EQ(Hex(Encode(change)), "08 07 10 2a");
  EXPECT_EQ(change.ShortDebugString(), "change_type: 7 entity_type: 42");

  plugin::EndpointResponseChunk chunk;
  ASSERT_TRUE(chunk.ParseFromString(std::string("\x08\x07", 2)));
  EXPECT_EQ(static_cast<int>(chunk.type()), 7);
}

// Fixes which name has the number zero in each enum. A sender that leaves the field out and one
// that sets CREATE, LLM, HEALTHY or PONG look the same, so renumbering would change the meaning of
// existing messages.
TEST(WireFormatTest, AbsentEnumsReadAsTheirZeroValue) {
  pontrel::ConfigurationChange change;
  pontrel::HealthStatus health;
  pontrel::ConfigurationReloadResponse report;
  EXPECT_EQ(change.change_type(), pontrel::ConfigurationChange::CREATE);
  EXPECT_EQ(change.entity_type(), pontrel::ConfigurationChange::LLM);
  EXPECT_EQ(health.status(), pontrel::HealthStatus::HEALTHY);
  EXPECT_EQ(report.phase(), pontrel::PONG);
}

// Joining two encodings is itself a valid encoding, which is how the test gets a duplicate key
// that a map could not hold.
TEST(WireFormatTest, MapKeyRepeatedOnTheWireKeepsTheLastValue) {
  // Two entries of metrics (field 4) with key "k": "1", then "2".
  const std::string entry1("\x22\x06\x0a\x01k\x12\x01\x31", 8);
  const std::string entry2("\x22\x06\x0a\x01k\x12\x01\x32", 8);
  pontrel::HealthStatus health;
  ASSERT_TRUE(health.ParseFromString(entry1 + entry2));
  // The size is asserted first because at() throws when the key is missing.
  ASSERT_EQ(health.metrics().size(), 1u);
  EXPECT_EQ(health.metrics().at("k"), "2");
}

TEST(WireFormatTest, BytesAndJSONTextTravelUnchanged) {
  pontrel::EventFrame frame;
  // c3 opens a two-byte UTF-8 sequence that 28 cannot continue, and the zero byte would cut a C
  // string short.
  frame.set_payload(std::string("\xc3\x28\x00\xff", 4));  // not UTF-8
  pontrel::LLMConfig llm;
  // The space after the closing bracket is deliberate test data: it would vanish if the text were
  // parsed and written again instead of being carried as it is.
  llm.set_allowed_models(R"(["gpt-4o", "o1"] )");
  pontrel::EventFrame frame_back;
  pontrel::LLMConfig llm_back;
  ASSERT_TRUE(frame_back.ParseFromString(Encode(frame)));
  ASSERT_TRUE(llm_back.ParseFromString(Encode(llm)));
  EXPECT_EQ(frame_back.payload(), frame.payload());
  EXPECT_EQ(llm_back.allowed_models(), llm.allowed_models());
}

// Both messages use the same numbers and types for these fields, so their bytes are equal. The
// last check shows that they are still two separate message types and not one under two names.
TEST(WireFormatTest, CallAndPortalCallShareTheirWireForm) {
  plugin::CallRequest call;
  call.set_method("run");
  call.set_payload("{}");
  call.set_service_broker_id(4);
  call.mutable_user_context()->set_is_admin(true);
  plugin::PortalCallRequest portal;
  portal.set_method("run");
  portal.set_payload("{}");
  portal.set_service_broker_id(4);
  portal.mutable_user_context()->set_is_admin(true);
  EXPECT_EQ(Hex(Encode(call)), "0a 03 72 75 6e 12 02 7b 7d 18 04 22 02 20 01");
  EXPECT_EQ(Hex(Encode(portal)), Hex(Encode(call)));
  EXPECT_NE(call.GetDescriptor(), portal.GetDescriptor());
}

TEST(WireFormatTest, ExplicitPresenceSurvivesDecoding) {
  pontrel_management::ValidateCredentialResponse answer;
  // 20 00 is field 4 with an explicit zero. It has to stay distinct from an absent field, which
  // also reads as 0 and differs only in has_expires_at().
  ASSERT_TRUE(answer.ParseFromString(std::string("\x20\x00", 2)));  // expires_at = 0
  EXPECT_TRUE(answer.has_expires_at());
  EXPECT_EQ(answer.expires_at(), 0);

  pontrel_management::ValidateCredentialResponse empty;
  // Empty input is a valid message with nothing set, so parsing it succeeds.
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_FALSE(empty.has_expires_at());
}

}  // namespace
