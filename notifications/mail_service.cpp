/*
 * Prints a mail to the log or hands it to the mailer; the development check comes first, so it
 * wins even when a mailer is set.
 */
#include "notifications/mail_service.h"

#include "logger/logger.h"

namespace pontrel::notifications {

Status MailService::SendEmail(std::string_view to, std::string_view subject,
                              std::string_view body) const {
  if (dev_mode && smtp_host.empty()) {
    logger::PrintLinef(
        "\n=== DEV MODE EMAIL ===\nTo: %s\nFrom: %s\nSubject: %s\n\n%s\n==================\n", to,
        from_email, subject, body);
    return {};
  }
  if (mailer == nullptr) return {};
  const Message message{from_email, std::string(to), std::string(subject), std::string(body)};
  // The span points at a local, so a mailer that keeps messages must copy them.
  return mailer->DialAndSend(std::span<const Message>(&message, 1));
}

}  // namespace pontrel::notifications
