/*
 * Converts an ObjectID between its raw bytes and its hex, JSON, BSON and SQL column forms. The
 * bytes sit in bytes_, where empty means no identifier. UnmarshalJSON and Scan decode into a
 * temporary and assign only on success, so a failed call leaves the old value in place. GetBSON
 * insists on a full identifier, while Hex and MarshalJSON encode whatever is there.
 */
#include "support/storage/object_id.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <variant>

#include "platform/encoding/hex.h"
#include "platform/json/writer.h"

namespace pontrel::support::storage {
namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The text inside an extended form ({"$oid": x} or ObjectId(x)), or
// nullopt when `data` is neither.
std::optional<std::string> ExtendedInner(std::string_view data) {
  // Reading front() requires non-empty data, which UnmarshalJSON checks before calling.
  if (data.front() == 'O') {
    constexpr std::string_view kCall = "ObjectId(";
    std::string_view rest = TrimSpace(data);
    if (!rest.starts_with(kCall) || !rest.ends_with(')')) return std::nullopt;
    // Quotes inside the parentheses are kept, because the caller expects a JSON string: ObjectId(
    // "ab" ) yields "ab" with its quotes.
    return std::string(TrimSpace(rest.substr(kCall.size(), rest.size() - kCall.size() - 1)));
  }
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(data, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const boost::json::value* oid = v.get_object().if_contains("$oid");
  if (oid == nullptr) return std::nullopt;
  // Writing the value back as JSON restores the quotes around a string. A number comes out bare
  // and fails the caller's length check, while null comes out as null and clears the identifier.
  return platform::json::Write(*oid);
}

Error InvalidJson(std::string_view data) {
  return Error("invalid ObjectId in JSON: " + std::string(data), ErrorKind::kInvalidArgument);
}

// Renders a rejected column value for Scan's error message. Scan handles text and blobs first, so
// they do not get here.
std::string DefaultForm(const platform::sql::Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, platform::sql::Null>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          std::string out;
          platform::json::AppendDouble(out, v);
          return out;
        } else if constexpr (std::is_same_v<T, platform::sql::Time>) {
          return platform::time::FormatRFC3339Nano(v);
        } else {
          return "<unknown>";
        }
      },
      value);
}

}  // namespace

std::string ObjectID::Hex() const { return platform::encoding::HexEncode(bytes_); }

platform::time::Time ObjectID::Timestamp() const {
  // Fewer than four bytes hold no complete time, so the result is the Unix epoch.
  if (bytes_.size() < 4) return platform::time::FromUnixSeconds(0);
  uint32_t seconds = 0;
  // Big-endian: bytes 00 00 01 02 build up as 0, 0, 1, then 1 * 256 + 2 = 258 seconds.
  for (int i = 0; i < 4; ++i) seconds = seconds << 8 | static_cast<uint8_t>(bytes_[static_cast<size_t>(i)]);
  return platform::time::FromUnixSeconds(static_cast<int64_t>(seconds));
}

std::string ObjectID::MarshalJSON() const { return platform::json::Quote(Hex()); }

Status ObjectID::UnmarshalJSON(std::string_view json) {
  std::string data(json);
  if (!data.empty() && (data.front() == '{' || data.front() == 'O')) {
    // When no extended form is recognised, data stays as it was and the length check below rejects
    // it.
    if (std::optional<std::string> inner = ExtendedInner(data)) data = std::move(*inner);
  }
  if (data == "\"\"" || data == "null") {
    bytes_.clear();
    return {};
  }
  // 26 is 24 hex digits plus two quotes, and 24 digits decode to the 12 bytes of an identifier.
  if (data.size() != 26 || data.front() != '"' || data.back() != '"') return Fail(InvalidJson(data));
  Result<std::string> decoded = platform::encoding::HexDecode(std::string_view(data).substr(1, 24));
  if (!decoded) {
    return Fail(WrapWithText(InvalidJson(data).message() + " (" + decoded.error().message() + ")",
                             decoded.error()));
  }
  bytes_ = std::move(*decoded);
  return {};
}

Result<BsonObjectId> ObjectID::GetBSON() const {
  // Also guards the loop below, which reads twelve bytes by index.
  if (!Valid()) {
    return Fail("invalid ObjectId: " + platform::json::Quote(Hex()) + " is not 12 bytes",
                ErrorKind::kInvalidArgument);
  }
  BsonObjectId id;
  for (size_t i = 0; i < 12; ++i) id.bytes[i] = static_cast<uint8_t>(bytes_[i]);
  return id;
}

Status ObjectID::Scan(const platform::sql::Value& value) {
  std::string_view text;
  if (const auto* s = std::get_if<std::string_view>(&value)) {
    text = *s;
  } else if (const auto* b = std::get_if<platform::sql::Blob>(&value)) {
    text = b->bytes;
  } else {
    return Fail("failed to unmarshal JSON value: " + DefaultForm(value), ErrorKind::kInvalidArgument);
  }
  // An empty column counts as success and leaves bytes_ as it was.
  if (text.empty()) return {};
  // Column text is bare hex without quotes, hence 24 and not 26. The empty error for other lengths
  // is never shown, since the branch below builds its own message.
  Result<std::string> decoded =
      text.size() == 24 ? platform::encoding::HexDecode(text) : Result<std::string>(Fail(""));
  if (!decoded) {
    return Fail("invalid ObjectId in column value: " + platform::json::Quote(text),
                ErrorKind::kInvalidArgument);
  }
  bytes_ = std::move(*decoded);
  return {};
}

}  // namespace pontrel::support::storage
