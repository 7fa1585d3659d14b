/*
 * Exercises the notification service against a record store, with a mailer that records messages
 * in place of a mail server. The fixture wires store, mail service and recorder into one service,
 * and its helpers add users and read back what was stored and mailed. Most checks compare those
 * two sides after a notify call, since rows and mails follow different rules. Tests that need
 * other options build a second service on the same store. The last test stands apart and checks
 * constants about uploads against the store's table definitions.
 */
#include "notifications/notification_service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <boost/json/parse.hpp>

#include "models/store/access.h"
#include "models/store/test_store.h"
#include "notifications/upload_tables.h"
#include "platform/regex/regex.h"

namespace pontrel::notifications {
namespace {

using models::store::User;

// Records every message instead of sending it; can be told to fail.
class RecordingMailer : public Mailer {
 public:
  // Failure is checked before recording, so a message that "failed" does not appear in sent.
  Status DialAndSend(std::span<const Message> messages) override {
    std::lock_guard lock(mu);
    if (fail) return Fail("smtp down");
    for (const Message& m : messages) sent.push_back(m);
    return {};
  }
  std::mutex mu;
  std::vector<Message> sent;
  bool fail = false;
};

class NotificationServiceTest : public models::store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Returning from the base SetUp does not stop this one, so a skipped or failed store setup has
    // to be detected here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    mailer_ = std::make_shared<RecordingMailer>();
    auto mail = std::make_shared<MailService>();
    mail->from_email = "noreply@example.com";
    mail->smtp_host = "127.0.0.1";
    // The recorder is shared with the mail service, so a test can switch on failure or inspect
    // messages while the service is in use.
    mail->mailer = mailer_;
    NotificationServiceOptions options;
    options.db = db_.get();
    options.mail = mail;
    options.mailer = mailer_;
    // Captures the fixture, so the service must not print after lines_ is gone; the member order
    // below sees to that.
    options.print = [this](std::string_view line) { lines_.emplace_back(line); };
    service_ = std::make_unique<NotificationService>(std::move(options));
  }

  // The tests address users by the ID in the returned record, so Create has to fill it in. The
  // check is an EXPECT because gtest's ASSERT macros need a function returning void.
  User AddUser(std::string email, bool admin, bool notify, bool disabled = false) {
    User u;
    u.email = std::move(email);
    u.is_admin = admin;
    u.notifications_enabled = notify;
    u.disabled = disabled;
    EXPECT_TRUE(models::store::Create(*db_, u));
    return u;
  }
  // Sorted by identifier, so expectations do not depend on the order of delivery. Rows of all
  // users are included.
  std::vector<std::string> StoredIDs() {
    std::vector<std::string> ids;
    EXPECT_TRUE(db_->Query("SELECT notification_id FROM notifications ORDER BY notification_id",
                           [&](const platform::sql::Row& r) {
                             ids.emplace_back(r.Text(0));
                             return Status{};
                           }));
    return ids;
  }
  // Sorted for the same reason; an address appears once per message, so a duplicate mail would
  // show.
  std::vector<std::string> MailedTo() {
    std::vector<std::string> to;
    for (const Message& m : mailer_->sent) to.push_back(m.to);
    std::sort(to.begin(), to.end());
    return to;
  }

  std::shared_ptr<RecordingMailer> mailer_;
  std::vector<std::string> lines_;
  // Declared last and therefore destroyed first, while lines_, which its print callback writes to,
  // still exists.
  std::unique_ptr<NotificationService> service_;
};

TEST_P(NotificationServiceTest, RecipientsFollowTheSelectorAndSkipTheActor) {
  User a1 = AddUser("a1@example.com", true, true);
  User a2 = AddUser("a2@example.com", true, true);
  // This administrator has notifications switched off and the next one is disabled; neither may
  // turn up in the results below.
  AddUser("quiet-admin@example.com", true, false);
  AddUser("disabled-admin@example.com", true, true, true);
  User owner = AddUser("owner@example.com", false, false);
  User gone = AddUser("gone@example.com", false, false, true);

  // With no administrator bit and owner 0 there is nobody to notify, which is a success and not an
  // error.
  ASSERT_TRUE(service_->NotifyDirect("zero", "t", "Title", "Body", 0));
  EXPECT_TRUE(StoredIDs().empty());

  NotifyOptions by_a1;
  by_a1.actor_id = a1.ID;
  // Of the four administrators only a2 qualifies: a1 is the actor and the other two are filtered
  // by the query. The owner has notifications_enabled off and is still notified, since that
  // setting applies to administrators.
  ASSERT_TRUE(service_->NotifyWithOptions("evt", "Title", "Body",
                                          kNotifyAdminsFlag | static_cast<uint32_t>(owner.ID),
                                          by_a1));
  EXPECT_EQ(StoredIDs(), (std::vector<std::string>{"evt_admin_" + std::to_string(a2.ID),
                                                   "evt_owner"}));
  EXPECT_EQ(MailedTo(), (std::vector<std::string>{"a2@example.com", "owner@example.com"}));

  // The owner who caused the event, and a disabled owner, get nothing.
  NotifyOptions by_owner;
  by_owner.actor_id = owner.ID;
  ASSERT_TRUE(service_->NotifyWithOptions("self", "Title", "Body",
                                          static_cast<uint32_t>(owner.ID), by_owner));
  ASSERT_TRUE(service_->NotifyDirect("disabled", "t", "Title", "Body",
                                     static_cast<uint32_t>(gone.ID)));
  // No user has this ID, so the recipient check counts zero and treats it like a disabled one.
  ASSERT_TRUE(service_->NotifyDirect("missing", "t", "Title", "Body", 999999));
  EXPECT_EQ(StoredIDs().size(), 2u);

  // An admin who owns the event gets both rows.
  ASSERT_TRUE(service_->NotifyDirect("both", "t", "Title", "Body",
                                     kNotifyAdminsFlag | static_cast<uint32_t>(a1.ID)));
  // NotifyDirect names no actor, so a1 is not skipped this time. a2 gets a row as well, which is
  // why the two identifiers are counted instead of comparing the whole list.
  auto ids = StoredIDs();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "both_owner"), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "both_admin_" + std::to_string(a1.ID)), 1);
}

TEST_P(NotificationServiceTest, RepeatsStoreAndMailNothingNewButAreListed) {
  User owner = AddUser("owner@example.com", false, false);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(service_->NotifyDirect("same", "t", "Title", "Body",
                                       static_cast<uint32_t>(owner.ID)));
  }
  EXPECT_EQ(StoredIDs().size(), 1u);
  EXPECT_EQ(mailer_->sent.size(), 1u);
  // Each call is recorded before the duplicate check, so the memory list holds three entries for a
  // single stored row.
  EXPECT_EQ(service_->GetNotifications().size(), 3u);
  service_->ClearNotifications();
  EXPECT_TRUE(service_->GetNotifications().empty());
}

TEST_P(NotificationServiceTest, InAppTextIsCleanedWhileMailKeepsTheContent) {
  User owner = AddUser("owner@example.com", false, false);
  NotifyOptions opts;
  // The summary carries markup of its own to show that it is stripped too, not just the content.
  opts.summary = "**Done**";
  opts.link = "/apps/1";
  opts.type = "app";
  const std::string content = "Hi Ann,\n\nYour **app** is ready.\n\nBest regards,\nTeam";
  ASSERT_TRUE(service_->NotifyWithOptions("ready", "App <b>ready</b>", content,
                                          static_cast<uint32_t>(owner.ID), opts));
  NotificationCounts counts;
  auto rows = service_->ListUserNotifications(owner.ID, 10, 0, false, counts);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().content, "Done");
  EXPECT_EQ(rows->front().title, "App ready");
  EXPECT_EQ(rows->front().link, "/apps/1");
  EXPECT_EQ(rows->front().type, "app");
  ASSERT_EQ(mailer_->sent.size(), 1u);
  // The mail body must be the content unchanged, greeting and asterisks included, while the
  // subject is the cleaned title.
  EXPECT_EQ(mailer_->sent[0].body, content);
  EXPECT_EQ(mailer_->sent[0].subject, "App ready");

  // Without a summary the in-app text comes from the content: the greeting and the sign-off are
  // dropped, then the asterisks, leaving the middle sentence.
  ASSERT_TRUE(service_->NotifyDirect("framed", "t", "T", content, static_cast<uint32_t>(owner.ID)));
  // A limit of 1 returns the newest row, which is the one just stored and not the earlier "ready"
  // row.
  rows = service_->GetUserNotifications(owner.ID, 1, 0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().content, "Your app is ready.");
}

TEST_P(NotificationServiceTest, MailFailuresAndPreferencesNeverFailADelivery) {
  User quiet = AddUser("quiet@example.com", false, false);
  quiet.email_notifications_enabled = false;
  // The service reads the mail preference from the store, so changing the local record alone would
  // have no effect.
  ASSERT_TRUE(models::store::Update(*db_, quiet));
  ASSERT_TRUE(service_->NotifyDirect("q", "t", "T", "B", static_cast<uint32_t>(quiet.ID)));
  EXPECT_TRUE(mailer_->sent.empty());

  User loud = AddUser("loud@example.com", false, false);
  mailer_->fail = true;
  ASSERT_TRUE(service_->NotifyDirect("l", "t", "T", "B", static_cast<uint32_t>(loud.ID)));
  // Both q_owner and l_owner are stored: neither the mail preference nor the failing mailer holds
  // back the row.
  EXPECT_EQ(StoredIDs().size(), 2u);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "Error sending email notification: smtp down");

  NotifyOptions skip;
  skip.skip_email = true;
  // The mailer works again, so the empty list below proves that the mail was skipped and not that
  // it failed.
  mailer_->fail = false;
  ASSERT_TRUE(service_->NotifyWithOptions("s", "T", "B", static_cast<uint32_t>(loud.ID), skip));
  EXPECT_TRUE(mailer_->sent.empty());

  // Missing arguments are refused with an error, in contrast to unreachable recipients, which are
  // passed over silently.
  Status no_id = service_->NotifyDirect("", "t", "T", "B", static_cast<uint32_t>(loud.ID));
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message(), "notification ID is required");
  Status no_title = service_->NotifyDirect("x", "t", "", "B", static_cast<uint32_t>(loud.ID));
  ASSERT_FALSE(no_title);
  EXPECT_EQ(no_title.error().message(), "notification title is required");
}

TEST_P(NotificationServiceTest, ReadSideCountsAndMarks) {
  User u = AddUser("u@example.com", false, false);
  User other = AddUser("o@example.com", false, false);
  // Starts with values that can't be right for a user without rows, so the zeros below prove that
  // the counts were written.
  NotificationCounts counts{9, 9};
  auto none = service_->ListUserNotifications(u.ID, 10, 0, false, counts);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(counts.total, 0);
  EXPECT_EQ(counts.unread, 0);

  for (const char* id : {"n1", "n2", "n3"}) {
    // The identifier doubles as the title, which lets the checks below tell the rows apart.
    ASSERT_TRUE(service_->NotifyDirect(id, "t", id, "B", static_cast<uint32_t>(u.ID)));
  }
  ASSERT_TRUE(service_->NotifyDirect("theirs", "t", "T", "B", static_cast<uint32_t>(other.ID)));
  auto all = service_->GetUserNotifications(u.ID, 10, 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(all->front().title, "n3");  // newest first

  // The list is newest first, so back() is n1; it stays read for the rest of the test.
  ASSERT_TRUE(service_->MarkAsRead(u.ID, all->back().id));
  ASSERT_TRUE(service_->MarkAsRead(u.ID, all->back().id));  // again: still fine
  auto theirs = service_->GetUserNotifications(other.ID, 10, 0);
  ASSERT_TRUE(theirs);
  // A row that belongs to another user must look the same as one that does not exist.
  Status foreign = service_->MarkAsRead(u.ID, theirs->front().id);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(IsNotificationNotFound(foreign.error()));
  EXPECT_TRUE(IsNotificationNotFound(service_->MarkAsRead(u.ID, 999999).error()));

  // n1 is read, so n2 and n3 remain, and the total follows the filter.
  auto unread = service_->ListUserNotifications(u.ID, 10, 0, true, counts);
  ASSERT_TRUE(unread);
  EXPECT_EQ(unread->size(), 2u);
  EXPECT_EQ(counts.total, 2);
  EXPECT_EQ(counts.unread, 2);
  // In the order n3, n2, n1, skipping one and taking one gives n2. The counts cover all the user's
  // rows, not the page: 3 in total, 2 unread.
  auto page = service_->ListUserNotifications(u.ID, 1, 1, false, counts);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ(page->front().title, "n2");
  EXPECT_EQ(counts.total, 3);
  EXPECT_EQ(counts.unread, 2);

  ASSERT_TRUE(service_->MarkAllAsRead(u.ID));
  // The second call finds nothing unread and must still succeed.
  ASSERT_TRUE(service_->MarkAllAsRead(u.ID));
  auto left = service_->GetUnreadCount(u.ID);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 0);
  // The other user's row must be untouched by marking everything read for u.
  auto theirs_left = service_->GetUnreadCount(other.ID);
  ASSERT_TRUE(theirs_left);
  EXPECT_EQ(*theirs_left, 1);
}

TEST_P(NotificationServiceTest, TemplatesAreFoundUpTheTreeAndRendered) {
  // When the fixture has no directory of its own, one is made under the system's temporary path;
  // the process ID keeps test processes running at the same time apart.
  const std::filesystem::path root = dir_.empty() ? std::filesystem::temp_directory_path() /
                                                        ("tmpl" + std::to_string(::getpid()))
                                                  : dir_;
  std::filesystem::create_directories(root / "templates");
  std::filesystem::create_directories(root / "a" / "b");
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before the service reads it.
  std::ofstream(root / "templates" / "welcome.tmpl")
      << "Hello {{.Name}}, since {{formatDate .Since}}.";
  std::ofstream(root / "templates" / "broken.tmpl") << "{{.Name";
  User u = AddUser("u@example.com", false, false);

  NotificationServiceOptions options;
  options.db = db_.get();
  // Two levels below the directory that holds "templates", so the search has to pass a/b and a
  // before it finds the files under the root.
  options.template_search_start = root / "a" / "b";
  options.print = [](std::string_view) {};
  NotificationService service(std::move(options));
  const boost::json::value data =
      boost::json::parse(R"({"Name": "<Ann>", "Since": "2025-03-05T10:00:00Z"})");
  auto text = service.RenderTemplate("welcome.tmpl", data);
  ASSERT_TRUE(text) << text.error().message();
  // Shows both template features at once: values are escaped for HTML, and the time becomes a
  // written-out date.
  EXPECT_EQ(*text, "Hello &lt;Ann&gt;, since March 5, 2025.");
  // A full path opens directly, without the search, and must give the same text.
  auto direct = service.RenderTemplate((root / "templates" / "welcome.tmpl").string(), data);
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, *text);

  struct Case {
    const char* file;
    const char* error;
  };
  // One case fails in the search and the other in parsing; both messages carry the prefix that
  // NotifyTemplate adds.
  const Case cases[] = {
      {"missing.tmpl",
       "error rendering template: could not find template missing.tmpl in templates directory"},
      {"broken.tmpl",
       "error rendering template: error parsing template: template: broken.tmpl:1: unclosed "
       "action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Status s = service.Notify("tmpl", "Title", c.file, data, static_cast<uint32_t>(u.ID));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
  }
  EXPECT_TRUE(StoredIDs().empty());
  // The identifier was used by the failed calls above. It still works because rendering fails
  // before anything is stored, so no row exists to count as a duplicate.
  ASSERT_TRUE(service.Notify("tmpl", "Title", "welcome.tmpl", data, static_cast<uint32_t>(u.ID)));
  EXPECT_EQ(StoredIDs(), std::vector<std::string>{"tmpl_owner"});
  // Only a directory made by this test is removed; dir_ belongs to the fixture.
  if (dir_.empty()) std::filesystem::remove_all(root);
}

TEST_P(NotificationServiceTest, DeliveredListIsBounded) {
  User u = AddUser("u@example.com", false, false);
  NotificationServiceOptions options;
  options.db = db_.get();
  // The third delivery exceeds the limit and pushes out the oldest entry, b1. The limit affects
  // the memory list, not the stored rows.
  options.max_delivered = 2;
  NotificationService service(std::move(options));
  for (const char* id : {"b1", "b2", "b3"}) {
    ASSERT_TRUE(service.NotifyDirect(id, "t", "T", "B", static_cast<uint32_t>(u.ID)));
  }
  auto kept = service.GetNotifications();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].notification_id, "b2_owner");
  EXPECT_EQ(kept[1].notification_id, "b3_owner");
}

// Parameterized tests run only once they are instantiated, which this does for the store's
// backends.
PONTREL_STORE_BACKENDS(NotificationServiceTest);

// The catalogue links name tables and columns the record store creates.
TEST(UploadTables, CatalogueJoinsMatchTheStoreSchema) {
  for (const CatalogueJoin& join : kCatalogueJoins) {
    SCOPED_TRACE(join.kind);
    bool found = false;
    for (const platform::sql::TableSpec* t : models::store::Tables()) {
      if (t->name != join.table) continue;
      // The result accumulates over the columns, so one match in the named table is enough. A
      // misspelt table leaves it false as well, because no table passes the name check.
      for (const auto& c : t->columns) found = found || c.name == join.column;
    }
    EXPECT_TRUE(found);
  }
  auto hex = platform::regex::Regex::Compile(kHexColorPattern);
  ASSERT_TRUE(hex);
  EXPECT_TRUE(hex->MatchString("#A0b1C2"));
  // One digit short of the six in the accepted example. The next case has seven characters, like a
  // valid colour, but lacks the leading "#".
  EXPECT_FALSE(hex->MatchString("#A0b1C"));
  EXPECT_FALSE(hex->MatchString("A0b1C2f"));
}

}  // namespace
}  // namespace pontrel::notifications
