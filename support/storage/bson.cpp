/*
 * Creates object identifiers and serialises them into BSON documents. NewBsonObjectId joins the
 * clock, the per-process random bytes from Process() and an atomic counter. BsonDocumentWriter
 * gathers encoded elements in a buffer, and Finish wraps them in a length and a terminator.
 */
#include "support/storage/bson.h"

#include <sys/random.h>

#include <atomic>
#include <chrono>

namespace pontrel::support::storage {
namespace {

// Shifting keeps the byte order independent of the host: 22 is written as 16 00 00 00 in hex.
void AppendInt32LE(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

struct ProcessPart {
  std::array<uint8_t, 5> random{};
  uint32_t counter_start = 0;
};

const ProcessPart& Process() {
  static const ProcessPart part = [] {
    ProcessPart p;
    uint8_t bytes[8] = {};
    size_t done = 0;
    // getrandom may deliver fewer bytes than asked for, so the loop continues from where the last
    // call stopped.
    while (done < sizeof bytes) {
      const ssize_t n = getrandom(bytes + done, sizeof bytes - done, 0);
      if (n <= 0) continue;  // EINTR; getrandom does not fail otherwise once seeded
      done += static_cast<size_t>(n);
    }
    for (size_t i = 0; i < 5; ++i) p.random[i] = bytes[i];
    // Three bytes give a start below 2^24, the range the identifier has room for.
    p.counter_start = static_cast<uint32_t>(bytes[5]) << 16 | static_cast<uint32_t>(bytes[6]) << 8 |
                      bytes[7];
    return p;
  }();
  return part;
}

}  // namespace

BsonObjectId NewBsonObjectId() {
  static std::atomic<uint32_t> counter{Process().counter_start};
  // Relaxed order is enough: fetch_add alone gives each caller a distinct count, and no other data
  // depends on it.
  const uint32_t count = counter.fetch_add(1, std::memory_order_relaxed);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const uint32_t t = static_cast<uint32_t>(seconds);
  BsonObjectId id;
  id.bytes[0] = static_cast<uint8_t>(t >> 24);
  id.bytes[1] = static_cast<uint8_t>(t >> 16);
  id.bytes[2] = static_cast<uint8_t>(t >> 8);
  id.bytes[3] = static_cast<uint8_t>(t);
  for (size_t i = 0; i < 5; ++i) id.bytes[4 + i] = Process().random[i];
  // The low 24 bits are stored, so the field wraps to zero after ffffff while the counter runs on.
  id.bytes[9] = static_cast<uint8_t>(count >> 16);
  id.bytes[10] = static_cast<uint8_t>(count >> 8);
  id.bytes[11] = static_cast<uint8_t>(count);
  return id;
}

void BsonDocumentWriter::AppendName(std::string_view name) {
  // Without a NUL, find returns npos and substr keeps the whole name.
  elements_ += name.substr(0, name.find('\0'));
  elements_ += '\0';
}

void BsonDocumentWriter::AppendObjectId(std::string_view name, const BsonObjectId& id) {
  elements_ += '\x07';
  AppendName(name);
  elements_.append(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
}

std::string BsonDocumentWriter::Finish() const {
  std::string doc;
  // The length counts itself and the terminator. One identifier named "_id" takes 1 + 4 + 12 = 17
  // bytes, so the document has 4 + 17 + 1 = 22.
  AppendInt32LE(doc, static_cast<uint32_t>(4 + elements_.size() + 1));
  doc += elements_;
  doc += '\0';
  return doc;
}

}  // namespace pontrel::support::storage
