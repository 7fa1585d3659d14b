#pragma once
// NotificationService tells users of the record store about events: one
// stored row per recipient in "notifications", an e-mail when the recipient
// wants mail, a bounded in-memory copy of what it delivered, and the read
// side (lists, unread counts, marking as read).
//
// Recipients: the user argument's bit 31 (kNotifyAdminsFlag) addresses
// every administrator with notifications enabled who is not disabled; the
// value with that bit cleared is the owner's user ID (0 for none). The user
// who caused the event (NotifyOptions::actor_id) is never notified. Each
// row's notification_id is "<id>_admin_<user>" or "<id>_owner"; a row whose
// identifier exists is never stored or mailed again, so repeating a call
// with the same identifier is safe.
//
// All calls block on the database and the mailer: run them off the I/O
// threads. Several threads may notify at once; the lock guards only the
// in-memory list.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "models/records.h"
#include "notifications/mail_service.h"
#include "platform/base/error.h"
#include "platform/sql/database.h"

namespace pontrel::notifications {

inline constexpr uint32_t kNotifyAdminsFlag = 0x80000000u;

// The error MarkAsRead gives when it touches no row; IsNotificationNotFound
// tells it apart.
inline constexpr std::string_view kNotificationNotFound = "notification not found";
bool IsNotificationNotFound(const Error& error);

struct NotifyOptions {
  std::string type;
  std::string link;
  uint64_t actor_id = 0;  // the user who caused the event; 0 for none
  std::string summary;    // the in-app text when not empty
  bool skip_email = false;
};

struct NotificationCounts {
  int64_t total = 0;
  int64_t unread = 0;
};

struct NotificationServiceOptions {
  // The record store (the database of users and notifications); must
  // outlive the service.
  platform::sql::Executor* db = nullptr;
  // Sends mail when set; without it nothing is mailed.
  std::shared_ptr<const MailService> mail;
  // Handed out by GetMailer.
  std::shared_ptr<Mailer> mailer;
  // Most deliveries kept in memory; the oldest go first beyond it, so a
  // long-lived service does not grow without end.
  size_t max_delivered = 1000;
  // Where the search for a template file starts when it is not found as
  // given; empty for the working directory.
  std::filesystem::path template_search_start;
  // Where the lines about failed deliveries and mails go; standard output
  // when empty.
  std::function<void(std::string_view line)> print;
};

class NotificationService {
 public:
  explicit NotificationService(NotificationServiceOptions options);

  // NotifyTemplate with empty options.
  Status Notify(std::string_view notification_id, std::string_view title,
                std::string_view template_path, const boost::json::value& data,
                uint32_t user_flags);
  // Renders the template and notifies with the text as content; a failure
  // gives "error rendering template: %v" and sends nothing.
  Status NotifyTemplate(std::string_view notification_id, std::string_view title,
                        std::string_view template_path, const boost::json::value& data,
                        uint32_t user_flags, const NotifyOptions& options);
  Status NotifyDirect(std::string_view notification_id, std::string_view type,
                      std::string_view title, std::string_view content, uint32_t user_flags);
  // E-mail gets `content` as given; the in-app row the summary (or the
  // content without mail framing), and title and text without markup.
  Status NotifyWithOptions(std::string_view notification_id, std::string_view title,
                           std::string_view content, uint32_t user_flags,
                           const NotifyOptions& options);
  // Delivers that row as it is; the mail body is its content.
  Status Send(models::Notification notification);

  // A copy of the delivered notifications, oldest first.
  std::vector<models::Notification> GetNotifications() const;
  void ClearNotifications();

  // Newest first; with unread_only the list and the total count only unread
  // rows. Never an absent list.
  Result<std::vector<models::Notification>> ListUserNotifications(uint64_t user_id, int limit,
                                                                  int offset, bool unread_only,
                                                                  NotificationCounts& counts);
  Result<std::vector<models::Notification>> GetUserNotifications(uint64_t user_id, int limit,
                                                                 int offset);
  Result<int64_t> GetUnreadCount(uint64_t user_id);
  Status MarkAsRead(uint64_t user_id, uint64_t notification_row_id);
  Status MarkAllAsRead(uint64_t user_id);

  const std::shared_ptr<Mailer>& GetMailer() const { return options_.mailer; }

  // Renders a template file: the file as given, else "templates/<name>"
  // under the search start or any of its parents. The template may use
  // formatDate on an RFC 3339 time ("March 5, 2025").
  Result<std::string> RenderTemplate(std::string_view template_name,
                                     const boost::json::value& data) const;

 private:
  Status Deliver(models::Notification notification, std::string_view email_body,
                 bool skip_email);
  bool RecipientDisabled(uint64_t user_id);
  void Print(std::string_view line) const;

  NotificationServiceOptions options_;
  mutable std::shared_mutex mu_;
  std::deque<models::Notification> delivered_;  // guarded by mu_
};

}  // namespace pontrel::notifications
