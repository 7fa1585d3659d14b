/*
 * Checks the framing against fixed bytes and sizes, by round trips, and by feeding the decoder
 * split, damaged and badly sized input. Two helpers build the messages: one with a header of each
 * type, one shaped like a JSON event. Expected failures are tested both through Feed and through
 * the encoder.
 */
#include "platform/aws/event_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pontrel::platform::aws {
namespace {

EventMessage AllHeaderTypes() {
  EventMessage m;
  // The negative values test sign extension at 1, 2 and 8 bytes; -300, for instance, travels as
  // 0xfed4. The byte array gives its length explicitly because it starts with a NUL, which would
  // otherwise end the literal at once.
  m.headers = {
      {"true", HeaderValue::Bool(true)},
      {"false", HeaderValue::Bool(false)},
      {"byte", {HeaderType::kByte, -7, {}}},
      {"short", {HeaderType::kInt16, -300, {}}},
      {"int", {HeaderType::kInt32, 40'000'000, {}}},
      {"long", {HeaderType::kInt64, -5'000'000'000'000LL, {}}},
      {"bytes", {HeaderType::kByteArray, 0, std::string("\x00\xff\x01", 3)}},
      {"string", HeaderValue::String("h\xc3\xa9llo")},
      {"time", {HeaderType::kTimestamp, 1'440'938'160'000LL, {}}},
      {"uuid", {HeaderType::kUuid, 0, std::string("0123456789abcdef")}},
  };
  m.payload = R"({"contentBlockIndex":0,"delta":{"text":"hi"}})";
  return m;
}

EventMessage Event(std::string type, std::string payload) {
  EventMessage m;
  m.headers = {{":message-type", HeaderValue::String("event")},
               {":event-type", HeaderValue::String(std::move(type))},
               {":content-type", HeaderValue::String("application/json")}};
  m.payload = std::move(payload);
  return m;
}

TEST(EventStream, EmptyMessageBytes) {
  auto bytes = EncodeEventMessage({});
  ASSERT_TRUE(bytes.has_value());
  // Total length 16, headers length 0, then the CRC of those eight bytes and the CRC of the first
  // twelve.
  EXPECT_EQ(*bytes, std::string("\x00\x00\x00\x10\x00\x00\x00\x00\x05\xc2\x48\xeb\x7d\x98\xc8\xff", 16));
}

TEST(EventStream, HeaderLengthsOfBedrockMessages) {
  // What a client of Bedrock's own streaming protocol sees: the event
  // headers of a delta take 87 bytes, those of an exception 97.
  auto delta = EncodeEventMessage(Event("contentBlockDelta", "{}"));
  ASSERT_TRUE(delta.has_value());
  // A string header costs its name and value plus 4 bytes: one for the name length, one for the
  // type, two for the value length. That gives 22 + 32 + 33 = 87, and 16 more for the framing
  // makes 103; the payload adds 2.
  EXPECT_EQ(delta->size(), 103u + 2u);
  EventMessage exception;
  exception.headers = {{":message-type", HeaderValue::String("exception")},
                       {":exception-type", HeaderValue::String("validationException")},
                       {":content-type", HeaderValue::String("application/json")}};
  auto ex = EncodeEventMessage(exception);
  ASSERT_TRUE(ex.has_value());
  // By the same count the headers take 26 + 38 + 33 = 97 bytes, and the payload is empty.
  EXPECT_EQ(ex->size(), 16u + 97u);
}

TEST(EventStream, RoundTripsEveryHeaderType) {
  const EventMessage m = AllHeaderTypes();
  auto bytes = EncodeEventMessage(m);
  ASSERT_TRUE(bytes.has_value());
  auto back = DecodeEventMessage(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Compares type, integer and bytes of each header, so the decoder must set a bool's integer to 1
  // or 0 just as HeaderValue::Bool does.
  EXPECT_EQ(*back, m);
  EXPECT_EQ(back->StringHeader("string"), "h\xc3\xa9llo");
  EXPECT_EQ(back->StringHeader("int"), "");
}

TEST(EventStream, DecoderGivesSameMessagesAtEveryCut) {
  const std::vector<EventMessage> want = {Event("messageStart", R"({"role":"assistant"})"),
                                          AllHeaderTypes(), EventMessage{},
                                          Event("messageStop", R"({"stopReason":"end_turn"})")};
  std::string stream;
  for (const auto& m : want) ASSERT_TRUE(AppendEventMessage(stream, m).has_value());
  // Cuts at 0 and at the full size make one of the two calls empty, which must succeed and add
  // nothing.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    EventStreamDecoder decoder;
    std::vector<EventMessage> got;
    ASSERT_TRUE(decoder.Feed(std::string_view(stream).substr(0, cut), got).has_value());
    ASSERT_TRUE(decoder.Feed(std::string_view(stream).substr(cut), got).has_value());
    EXPECT_EQ(got, want) << "cut " << cut;
    EXPECT_TRUE(decoder.Idle());
  }
  // One byte at a time.
  EventStreamDecoder decoder;
  std::vector<EventMessage> got;
  for (char c : stream) ASSERT_TRUE(decoder.Feed(std::string_view(&c, 1), got).has_value());
  EXPECT_EQ(got, want);
}

TEST(EventStream, EveryFlippedByteIsCaught) {
  auto bytes = EncodeEventMessage(Event("contentBlockDelta", R"({"delta":{"text":"x"}})"));
  ASSERT_TRUE(bytes.has_value());
  for (size_t i = 0; i < bytes->size(); ++i) {
    std::string bad = *bytes;
    // Flips a single bit, which a CRC-32 always detects. In the first 12 bytes the prelude check
    // fails, in the rest the message check.
    bad[i] = static_cast<char>(bad[i] ^ 0x20);
    EventStreamDecoder decoder;
    std::vector<EventMessage> got;
    auto st = decoder.Feed(bad, got);
    // A flipped length byte is caught by the prelude CRC before the length
    // is believed, so no flip leaves the decoder waiting for more bytes.
    EXPECT_FALSE(st.has_value()) << "byte " << i;
    EXPECT_TRUE(got.empty());
    // Even the undamaged message is refused now, since the decoder cannot find a message boundary
    // again after an error.
    EXPECT_FALSE(decoder.Feed(*bytes, got).has_value()) << "stays failed";
  }
}

TEST(EventStream, RefusesBadFrames) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  // Builds a prelude with a correct CRC, so that the refusal must come from the length checks and
  // not from a checksum mismatch.
  auto with_prelude = [](uint32_t total, uint32_t headers_len) {
    std::string out;
    for (uint32_t v : {total, headers_len}) {
      for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
    uint32_t crc = Crc32(out);
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((crc >> (8 * i)) & 0xff));
    return out;
  };
  // The first and third cases are padded to 16 bytes. The second needs only its prelude, as a
  // length above the limit is refused without waiting for the body. In the third, 4 header bytes
  // exceed the 16 - 16 = 0 available.
  const Case cases[] = {
      {"total below the overhead", with_prelude(8, 0) + std::string(4, '\0')},
      {"above the limit", with_prelude(1u << 30, 0)},
      {"headers longer than the message", with_prelude(16, 4) + std::string(4, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventStreamDecoder decoder(1 << 20);
    std::vector<EventMessage> got;
    EXPECT_FALSE(decoder.Feed(c.bytes, got).has_value());
  }
  EventMessage bad_uuid;
  bad_uuid.headers = {{"u", {HeaderType::kUuid, 0, "short"}}};
  EXPECT_FALSE(EncodeEventMessage(bad_uuid).has_value());
  EventMessage long_name;
  long_name.headers = {{std::string(256, 'n'), HeaderValue::String("")}};
  EXPECT_FALSE(EncodeEventMessage(long_name).has_value());
}

TEST(EventStream, PartialMessageIsNotIdle) {
  auto bytes = EncodeEventMessage(Event("metadata", "{}"));
  ASSERT_TRUE(bytes.has_value());
  EventStreamDecoder decoder;
  std::vector<EventMessage> got;
  // Twenty bytes hold the whole prelude but not the 96-byte message, so Feed succeeds and keeps
  // waiting.
  ASSERT_TRUE(decoder.Feed(std::string_view(*bytes).substr(0, 20), got).has_value());
  EXPECT_FALSE(decoder.Idle());
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace pontrel::platform::aws
