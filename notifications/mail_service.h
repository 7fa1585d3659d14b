#pragma once
// MailService: how the system sends an e-mail. The transport is a Mailer
// supplied by whoever builds the MailService (an SMTP client, for
// instance); this package holds no SMTP client of its own.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace pontrel::notifications {

// One e-mail: the "From", "To" and "Subject" headers and a single
// "text/plain" body part.
struct Message {
  std::string from;
  std::string to;
  std::string subject;
  std::string body;  // text/plain
};

// The mail transport. DialAndSend connects to the mail server, sends each
// message, disconnects, and reports the first failure. It blocks on the
// network: call it from the blocking pool, never from an I/O thread.
class Mailer {
 public:
  virtual ~Mailer() = default;
  virtual Status DialAndSend(std::span<const Message> messages) = 0;
};

// Only from_email, smtp_host, mailer and dev_mode are read by SendEmail;
// the SMTP settings are for whoever builds the Mailer.
struct MailService {
  std::string from_email{};
  std::string smtp_host{};
  int smtp_port = 0;
  std::string username{};
  std::string password{};
  std::shared_ptr<Mailer> mailer{};  // optional
  bool dev_mode = false;

  // In development mode without an SMTP host the mail is written, as one
  // entry, to the plain date-prefixed log on standard error and nothing is
  // sent. Otherwise it goes through the mailer and its error comes back
  // unchanged. Without a mailer nothing happens and the call succeeds, so a
  // caller cannot tell an unsent mail from a sent one. Blocks while the
  // mailer sends.
  Status SendEmail(std::string_view to, std::string_view subject, std::string_view body) const;
};

}  // namespace pontrel::notifications
