/*
 * Turns an event into one stored notification per recipient, with optional e-mail, and serves the
 * queries that list, count and mark those rows. The notify calls narrow to one path: a template is
 * rendered if there is one, recipients are worked out from the flag bits, and each recipient's row
 * goes through Deliver. Deliver records a memory copy, looks the identifier up in the store,
 * inserts the row and then mails, in that order, so mail goes out only for a row that was just
 * stored. Listing and counting go straight to the database and do not consult the memory list.
 */
#include "notifications/notification_service.h"

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "notifications/notification_text.h"
#include "platform/htmltmpl/html_template.h"
#include "platform/text/format.h"
#include "platform/time/time.h"

namespace pontrel::notifications {
namespace {

using models::Notification;
using platform::sql::Row;
using platform::sql::Value;
using platform::text::Errorf;
using platform::text::Sprintf;

// The order is a contract with ReadNotification, which reads by position: adding or moving a
// column here means renumbering the indexes there.
constexpr std::string_view kColumns =
    "id, created_at, updated_at, notification_id, type, title, content, user_id, read, sent_at, "
    "link";

// Expects a row selected with kColumns. A time column that yields no value leaves the field at its
// default instead of failing the row.
Notification ReadNotification(const Row& r) {
  Notification n;
  n.id = static_cast<uint64_t>(r.Int64(0));
  if (auto t = r.TimeAt(1)) n.created_at = *t;
  if (auto t = r.TimeAt(2)) n.updated_at = *t;
  n.notification_id = r.Text(3);
  n.type = r.Text(4);
  n.title = r.Text(5);
  n.content = r.Text(6);
  n.user_id = static_cast<uint64_t>(r.Int64(7));
  n.read = r.Bool(8);
  if (auto t = r.TimeAt(9)) n.sent_at = *t;
  n.link = r.Text(10);
  return n;
}

// Indexed from zero, so month 3 is found at index 2.
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",
                                   "June",    "July",     "August",    "September", "October",
                                   "November", "December"};

// "March 5, 2025" of an RFC 3339 time, read in the zone the text names.
Result<std::string> FormatDate(const boost::json::value& v) {
  if (!v.is_string()) return Fail("formatDate needs a time");
  std::string_view text = v.as_string();
  // Parsing serves as validation: the fixed offsets, the integer conversions and the month index
  // below rely on the text being well-formed.
  auto parsed = platform::time::ParseRFC3339(text);
  if (!parsed) return Fail(parsed.error());
  // The digits are taken from the text and not from the parsed instant, which keeps the date in
  // the text's own zone: "2025-03-05T23:30:00-08:00" gives March 5, although it is already March 6
  // in UTC.
  const int year = std::stoi(std::string(text.substr(0, 4)));
  const int month = std::stoi(std::string(text.substr(5, 2)));
  const int day = std::stoi(std::string(text.substr(8, 2)));
  return Sprintf("%s %d, %04d", kMonths[month - 1], day, year);
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  // Binary mode keeps the template's bytes as they are, with no line-ending translation on
  // platforms that do it.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Sprintf("open %s: no such file or directory", path.string()));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The name is the label that parse errors carry, as in "template: broken.tmpl:1: ...", while the
// path is what gets opened. Functions a template may call have to be registered here, at parse
// time.
Result<platform::htmltmpl::HtmlTemplate> ParseFile(const std::string& name,
                                                   const std::filesystem::path& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  return platform::htmltmpl::HtmlTemplate::Parse(name, *text, {{"formatDate", FormatDate}});
}

}  // namespace

// Both kind and text must match, so a not-found error about something else is not mistaken for
// this one. MarkAsRead builds its error from the same constant, which keeps the two in step.
bool IsNotificationNotFound(const Error& error) {
  return error.kind() == ErrorKind::kNotFound && error.message() == kNotificationNotFound;
}

NotificationService::NotificationService(NotificationServiceOptions options)
    : options_(std::move(options)) {}

void NotificationService::Print(std::string_view line) const {
  if (options_.print) {
    options_.print(line);
  } else {
    // A string_view need not end in a null byte, so the length is passed as the precision.
    std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
  }
}

Status NotificationService::Notify(std::string_view notification_id, std::string_view title,
                                   std::string_view template_path,
                                   const boost::json::value& data, uint32_t user_flags) {
  return NotifyTemplate(notification_id, title, template_path, data, user_flags, {});
}

Status NotificationService::NotifyTemplate(std::string_view notification_id,
                                           std::string_view title,
                                           std::string_view template_path,
                                           const boost::json::value& data, uint32_t user_flags,
                                           const NotifyOptions& options) {
  // Rendering comes before any recipient is looked up, so a broken template leaves no rows, mails
  // or memory copies behind.
  auto content = RenderTemplate(template_path, data);
  if (!content) return Fail(Errorf("error rendering template: %v", content.error()));
  return NotifyWithOptions(notification_id, title, *content, user_flags, options);
}

Status NotificationService::NotifyDirect(std::string_view notification_id,
                                         std::string_view type, std::string_view title,
                                         std::string_view content, uint32_t user_flags) {
  // Only the type is set. The actor stays 0, so nobody is left out as the cause of the event, and
  // the in-app text is derived from the content.
  NotifyOptions options;
  options.type = std::string(type);
  return NotifyWithOptions(notification_id, title, content, user_flags, options);
}

Status NotificationService::NotifyWithOptions(std::string_view notification_id,
                                              std::string_view title, std::string_view content,
                                              uint32_t user_flags, const NotifyOptions& options) {
  if (notification_id.empty()) return Fail("notification ID is required");
  if (title.empty()) return Fail("notification title is required");
  // A summary replaces the content for the in-app text and is not passed through
  // StripEmailFraming; markup is stripped in either case. The original content is kept apart for
  // the mail body.
  const std::string in_app =
      StripMarkup(options.summary.empty() ? StripEmailFraming(content) : options.summary);
  const std::string clean_title = StripMarkup(title);
  // Builds a recipient's row; only the user and the identifier differ between recipients, apart
  // from the time, which is taken at each call.
  auto make = [&](uint64_t user_id, std::string id) {
    Notification n;
    n.notification_id = std::move(id);
    n.type = options.type;
    n.title = clean_title;
    n.content = in_app;
    n.user_id = user_id;
    n.link = options.link;
    n.sent_at = platform::time::Now();
    return n;
  };

  if (user_flags & kNotifyAdminsFlag) {
    // The IDs are collected first and delivered to after the query has ended, so Deliver's own
    // statements do not run inside the row callback.
    std::vector<uint64_t> admins;
    const bool yes = true, no = false;
    Status read = options_.db->Query(
        "SELECT id FROM users WHERE is_admin = ? AND notifications_enabled = ? AND disabled = ? "
        "AND deleted_at IS NULL ORDER BY id",
        [&](const Row& r) -> Status {
          admins.push_back(static_cast<uint64_t>(r.Int64(0)));
          return {};
        },
        yes, yes, no);
    if (!read) return Fail(Errorf("error finding admin users: %v", read.error()));
    for (uint64_t admin : admins) {
      if (admin == options.actor_id) continue;
      // The recipient's ID is part of the identifier, so the duplicate check in Deliver works per
      // administrator: event "evt" for user 7 becomes "evt_admin_7".
      Status s = Deliver(make(admin, Sprintf("%s_admin_%d", notification_id, admin)), content,
                         options.skip_email);
      // One administrator's failure is only printed, so the remaining ones and the owner still get
      // theirs. A failure for the owner, below, is returned to the caller.
      if (!s) Print(Sprintf("Error sending notification to admin %d: %v", admin, s.error()));
    }
  }

  // Clearing the top bit leaves the owner: 0x80000007 addresses the administrators and user 7, and
  // 0x80000000 leaves 0, which means no owner. Owner IDs therefore have 31 bits to fit in.
  const uint64_t owner = user_flags & ~kNotifyAdminsFlag;
  if (owner != 0 && owner != options.actor_id && !RecipientDisabled(owner)) {
    Status s = Deliver(make(owner, Sprintf("%s_owner", notification_id)), content,
                       options.skip_email);
    if (!s) return Fail(Errorf("failed to send user notification: %v", s.error()));
  }
  return {};
}

Status NotificationService::Send(Notification notification) {
  // Copied before the move, because the body is passed as a view and must outlive the notification
  // it came from.
  std::string body = notification.content;
  return Deliver(std::move(notification), body, false);
}

Status NotificationService::Deliver(Notification n, std::string_view email_body,
                                    bool skip_email) {
  {
    // The lock is confined to this block, so no thread holds it while waiting for the database or
    // the mailer. The copy is recorded before the duplicate check, which means repeated calls show
    // up in the list too.
    std::unique_lock lock(mu_);
    delivered_.push_back(n);
    while (delivered_.size() > options_.max_delivered) delivered_.pop_front();
  }
  platform::sql::Executor& db = *options_.db;
  bool exists = false;
  Status looked = db.Query(
      "SELECT id FROM notifications WHERE notification_id = ? AND deleted_at IS NULL LIMIT 1",
      [&](const Row&) -> Status {
        exists = true;
        return {};
      },
      n.notification_id);
  if (!looked) return Fail(Errorf("error checking for existing notification: %v", looked.error()));
  // A known identifier counts as success: nothing is stored and nothing is mailed. The lookup
  // matches only rows that are not marked deleted.
  if (exists) return {};

  // Rows built by NotifyWithOptions already carry a time; this fills it in for a notification
  // passed to Send without one.
  if (n.sent_at == models::Time{}) n.sent_at = platform::time::Now();
  const models::Time now = platform::time::Now();
  // This is the value of the read column: false, so the row starts out unread.
  const bool unread = false;
  auto inserted = db.Exec(
      "INSERT INTO notifications (created_at, updated_at, notification_id, type, title, content, "
      "user_id, read, sent_at, link) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      now, now, n.notification_id, n.type, n.title, n.content, n.user_id, unread, n.sent_at,
      n.link);
  if (!inserted) return Fail(Errorf("error creating notification: %v", inserted.error()));

  // The row is stored by now, and skipping the mail still counts as a complete delivery.
  if (!options_.mail || skip_email) return {};
  std::string email;
  bool wants_mail = false;  // a missing recipient reads as mail disabled
  Status user = db.Query(
      "SELECT email, email_notifications_enabled FROM users WHERE id = ? AND deleted_at IS NULL",
      [&](const Row& r) -> Status {
        email = r.Text(0);
        wants_mail = r.Bool(1);
        return {};
      },
      n.user_id);
  if (!user) return Fail(Errorf("error finding user email: %v", user.error()));
  if (wants_mail) {
    // A failed mail is printed and not returned, because the in-app row already exists and the
    // delivery stands.
    if (Status sent = options_.mail->SendEmail(email, n.title, email_body); !sent) {
      Print(Sprintf("Error sending email notification: %v", sent.error()));
    }
  }
  return {};
}

// Counts the user only if present, not deleted and not disabled, so a missing or deleted user also
// reads as disabled. The notifications_enabled setting is not looked at here; it limits
// administrators only.
bool NotificationService::RecipientDisabled(uint64_t user_id) {
  int64_t count = 0;
  const bool no = false;
  Status s = options_.db->Query(
      "SELECT COUNT(*) FROM users WHERE id = ? AND disabled = ? AND deleted_at IS NULL",
      [&](const Row& r) -> Status {
        count = r.Int64(0);
        return {};
      },
      user_id, no);
  if (!s) {
    Print(Sprintf("Error checking notification recipient %d: %v", user_id, s.error()));
    // When the state can't be determined the recipient is treated as disabled, so the owner gets
    // nothing and the notify call still succeeds.
    return true;
  }
  return count == 0;
}

std::vector<Notification> NotificationService::GetNotifications() const {
  // A shared lock lets several readers copy at once while keeping out Deliver and
  // ClearNotifications. The caller gets its own copy and needs no lock afterwards.
  std::shared_lock lock(mu_);
  return {delivered_.begin(), delivered_.end()};
}

void NotificationService::ClearNotifications() {
  std::unique_lock lock(mu_);
  delivered_.clear();
}

Result<std::vector<Notification>> NotificationService::ListUserNotifications(
    uint64_t user_id, int limit, int offset, bool unread_only, NotificationCounts& counts) {
  platform::sql::Executor& db = *options_.db;
  const bool no = false;
  // Filled locally and handed over only after both queries succeed, so on failure the caller's
  // counts keep their old values.
  NotificationCounts c;
  // SUM over no rows is NULL in SQL; COALESCE makes it 0 for a user without notifications.
  Status counted = db.Query(
      "SELECT COUNT(*) AS total, COALESCE(SUM(CASE WHEN read = ? THEN 1 ELSE 0 END), 0) AS "
      "unread FROM notifications WHERE user_id = ? AND deleted_at IS NULL",
      [&](const Row& r) -> Status {
        c.total = r.Int64(0);
        c.unread = r.Int64(1);
        return {};
      },
      no, user_id);
  if (!counted) return Fail(Errorf("error counting notifications: %v", counted.error()));
  std::string sql = "SELECT " + std::string(kColumns) +
                    " FROM notifications WHERE user_id = ? AND deleted_at IS NULL";
  if (unread_only) {
    sql += " AND read = ?";
    // The total describes the filtered list, not the page: with three rows of which one is read,
    // total and unread are both 2 here, while the unfiltered list reports 3 and 2.
    c.total = c.unread;
  }
  // Negative limits and offsets read as none.
  sql += " ORDER BY sent_at DESC, id DESC LIMIT " + std::to_string(limit < 0 ? 0 : limit) +
         " OFFSET " + std::to_string(offset < 0 ? 0 : offset);
  std::vector<Notification> rows;
  auto collect = [&](const Row& r) -> Status {
    rows.push_back(ReadNotification(r));
    return {};
  };
  // The extra argument belongs to the placeholder added for unread_only; the number of bound
  // values must match the SQL built above.
  Status listed = unread_only ? db.Query(sql, collect, user_id, no) : db.Query(sql, collect, user_id);
  if (!listed) return Fail(Errorf("error retrieving notifications: %v", listed.error()));
  counts = c;
  return rows;
}

Result<std::vector<Notification>> NotificationService::GetUserNotifications(uint64_t user_id,
                                                                            int limit,
                                                                            int offset) {
  std::vector<Notification> rows;
  // Ordered like ListUserNotifications, with the row ID settling equal times so that pages stay
  // stable. A negative limit becomes 0 and returns no rows.
  Status s = options_.db->Query(
      "SELECT " + std::string(kColumns) +
          " FROM notifications WHERE user_id = ? AND deleted_at IS NULL ORDER BY sent_at DESC, "
          "id DESC LIMIT " +
          std::to_string(limit < 0 ? 0 : limit) + " OFFSET " +
          std::to_string(offset < 0 ? 0 : offset),
      [&](const Row& r) -> Status {
        rows.push_back(ReadNotification(r));
        return {};
      },
      user_id);
  if (!s) return Fail(Errorf("error retrieving notifications: %v", s.error()));
  return rows;
}

Result<int64_t> NotificationService::GetUnreadCount(uint64_t user_id) {
  int64_t n = 0;
  const bool no = false;
  Status s = options_.db->Query(
      "SELECT COUNT(*) FROM notifications WHERE user_id = ? AND read = ? AND deleted_at IS NULL",
      [&](const Row& r) -> Status {
        n = r.Int64(0);
        return {};
      },
      user_id, no);
  if (!s) return Fail(Errorf("error counting unread notifications: %v", s.error()));
  return n;
}

Status NotificationService::MarkAsRead(uint64_t user_id, uint64_t row_id) {
  const bool yes = true;
  // The user is part of the condition, so someone else's row gives the same not-found error as a
  // missing one. The read flag is not, so marking a row twice succeeds.
  auto r = options_.db->Exec(
      "UPDATE notifications SET read = ?, updated_at = ? WHERE id = ? AND user_id = ? AND "
      "deleted_at IS NULL",
      yes, platform::time::Now(), row_id, user_id);
  if (!r) return Fail(Errorf("error marking notification as read: %v", r.error()));
  if (*r == 0) {
    return Fail(platform::base::NotFoundError(std::string(kNotificationNotFound)));
  }
  return {};
}

Status NotificationService::MarkAllAsRead(uint64_t user_id) {
  const bool yes = true, no = false;
  // Restricting the update to unread rows leaves updated_at alone on those already read. Touching
  // no row is a success here, unlike in MarkAsRead.
  auto r = options_.db->Exec(
      "UPDATE notifications SET read = ?, updated_at = ? WHERE user_id = ? AND read = ? AND "
      "deleted_at IS NULL",
      yes, platform::time::Now(), user_id, no);
  if (!r) return Fail(Errorf("error marking all notifications as read: %v", r.error()));
  return {};
}

Result<std::string> NotificationService::RenderTemplate(std::string_view template_name,
                                                        const boost::json::value& data) const {
  const std::filesystem::path given(template_name);
  const std::string name = given.filename().string();
  // The path is tried as given first, which for a relative path means relative to the working
  // directory.
  auto parsed = ParseFile(name, given);
  if (!parsed) {
    std::error_code ec;
    std::filesystem::path dir = options_.template_search_start;
    if (dir.empty()) {
      dir = std::filesystem::current_path(ec);
      if (ec) return Fail(Errorf("error getting working directory: %v", Error(ec.message())));
    }
    // The climb needs an absolute path: a relative one such as "a/b" would run out of parents
    // after "a" instead of reaching the file system root.
    dir = std::filesystem::absolute(dir, ec);
    std::filesystem::path found;
    for (;;) {
      // From /srv/a/b the candidates lie in /srv/a/b/templates, /srv/a/templates, /srv/templates
      // and /templates, and the nearest match wins.
      std::filesystem::path candidate = dir / "templates" / given;
      if (std::filesystem::exists(candidate, ec)) {
        found = candidate;
        break;
      }
      // The root directory is its own parent, so the comparison is what ends the loop there.
      if (!dir.has_parent_path() || dir.parent_path() == dir) break;
      dir = dir.parent_path();
    }
    if (found.empty()) {
      return Fail(Errorf("could not find template %s in templates directory", template_name));
    }
    parsed = ParseFile(name, found);
    if (!parsed) return Fail(Errorf("error parsing template: %v", parsed.error()));
  }
  auto out = parsed->Execute(data);
  if (!out) return Fail(Errorf("error executing template: %v", out.error()));
  return *out;
}

}  // namespace pontrel::notifications
