/*
 * Checks the outcomes of SendEmail: logged only, sent, failed in the transport, and silently
 * skipped for want of a mailer. The tests use a recording mailer instead of a network, and the
 * fixture diverts the print-line log into memory so that both channels can be inspected.
 */
#include "notifications/mail_service.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logger/logger.h"

namespace pontrel::notifications {
namespace {

// Copies the batch, because the span it receives ends with the call. `sent` holds only the latest
// batch while `calls` keeps counting, and a configured error is returned after recording.
class RecordingMailer : public Mailer {
 public:
  explicit RecordingMailer(std::optional<Error> fail = std::nullopt) : fail_(std::move(fail)) {}
  Status DialAndSend(std::span<const Message> messages) override {
    ++calls;
    sent.assign(messages.begin(), messages.end());
    if (fail_) return Fail(*fail_);
    return {};
  }
  int calls = 0;
  std::vector<Message> sent;

 private:
  std::optional<Error> fail_;
};

class CaptureSink : public logger::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines.emplace_back(line);
  }
  std::mutex mu_;
  std::vector<std::string> lines;
};

class SendEmailTest : public ::testing::Test {
 protected:
  // The sink is process-wide state holding a pointer to log_. The destructor body runs before
  // members are destroyed, so the logger lets go of log_ while it still exists.
  SendEmailTest() { logger::SetPrintLineSink(&log_); }
  ~SendEmailTest() override { logger::SetPrintLineSink(nullptr); }

  CaptureSink log_;
};

TEST_F(SendEmailTest, DevModeWithoutHostWritesOneEntryAndSendsNothing) {
  auto mailer = std::make_shared<RecordingMailer>();
  MailService service{.from_email = "noreply@example.test", .mailer = mailer, .dev_mode = true};
  ASSERT_TRUE(service.SendEmail("user@example.test", "Welcome", "Hello there").has_value());
  EXPECT_EQ(mailer->calls, 0);
  ASSERT_EQ(log_.lines.size(), 1u);
  const std::string& entry = log_.lines[0];
  // The first 20 characters are the log's date prefix, which varies from run to run, so the
  // comparison starts behind it. The size check comes first because substr throws when the start
  // lies past the end.
  ASSERT_GT(entry.size(), 20u);
  EXPECT_EQ(entry.substr(20),
            "\n=== DEV MODE EMAIL ===\nTo: user@example.test\nFrom: noreply@example.test\n"
            "Subject: Welcome\n\nHello there\n==================\n");
}

TEST_F(SendEmailTest, SendsThroughTheMailerOtherwise) {
  struct Case {
    const char* name;
    bool dev_mode;
    std::string smtp_host;
  };
  // The three remaining combinations of mode and host; the last shows that an empty host alone
  // does not stop sending. Each case gets a new mailer, so its call count starts at zero.
  const Case cases[] = {{"dev mode with host", true, "smtp.example.test"},
                        {"production with host", false, "smtp.example.test"},
                        {"production without host", false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mailer = std::make_shared<RecordingMailer>();
    MailService service{.from_email = "noreply@example.test",
                        .smtp_host = c.smtp_host,
                        .smtp_port = 587,
                        .mailer = mailer,
                        .dev_mode = c.dev_mode};
    ASSERT_TRUE(service.SendEmail("a@example.test", "Reset", "Use \"this\" link").has_value());
    ASSERT_EQ(mailer->calls, 1);
    ASSERT_EQ(mailer->sent.size(), 1u);
    EXPECT_EQ(mailer->sent[0].from, "noreply@example.test");
    EXPECT_EQ(mailer->sent[0].to, "a@example.test");
    EXPECT_EQ(mailer->sent[0].subject, "Reset");
    EXPECT_EQ(mailer->sent[0].body, "Use \"this\" link");
    EXPECT_TRUE(log_.lines.empty());
  }
}

// Compares both message and kind, so wrapping the error or changing its category on the way
// through would fail the test.
TEST_F(SendEmailTest, ReturnsTheTransportErrorUnchanged) {
  auto mailer = std::make_shared<RecordingMailer>(
      Error("dial tcp 127.0.0.1:25: connection refused", ErrorKind::kUnavailable));
  MailService service{.smtp_host = "127.0.0.1", .mailer = mailer};
  Status status = service.SendEmail("a@example.test", "s", "b");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "dial tcp 127.0.0.1:25: connection refused");
  EXPECT_EQ(status.error().kind(), ErrorKind::kUnavailable);
}

TEST_F(SendEmailTest, WithoutMailerSucceedsSilently) {
  // The host is set but the mailer is left null, which shows that the mailer alone decides whether
  // anything is sent outside development mode.
  MailService service{.from_email = "x@example.test", .smtp_host = "smtp.example.test"};
  EXPECT_TRUE(service.SendEmail("a@example.test", "s", "b").has_value());
  EXPECT_TRUE(log_.lines.empty());
}

}  // namespace
}  // namespace pontrel::notifications
