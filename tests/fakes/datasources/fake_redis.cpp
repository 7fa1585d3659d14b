/*
 * Runs a small RESP server inside the test process. An acceptor thread waits on the listening
 * socket and starts one worker thread per connection; the worker cuts commands out of the byte
 * stream, asks for the answer to each and sends the replies. Scripted behaviour, recorded commands
 * and connection counts live in one state behind a single mutex, so a test can change or read them
 * while clients are connected. Teardown has a fixed order: stop the acceptor, shut down the client
 * sockets, then join the workers.
 */
#include "tests/fakes/datasources/fake_redis.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pontrel::tests::fakes {
namespace {

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// RESP bulk string, prefixed with its length in bytes: "abc" becomes $3, then abc, each ended by
// CRLF.
std::string Bulk(const std::string& s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }

}  // namespace

struct FakeRedis::Impl {
  std::string password;
  int listen_fd = -1;
  // Pipe polled next to the listening socket; the destructor writes a byte to it to end a poll
  // that has no timeout.
  int wake[2] = {-1, -1};
  uint16_t port = 0;
  std::thread acceptor;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::vector<std::string>> commands;  // guarded by mu
  std::set<std::string> indexes;                   // guarded by mu
  std::string search_reply = "*1\r\n:0\r\n";       // guarded by mu
  std::map<std::string, std::string> failures;     // guarded by mu
  std::map<std::string, std::chrono::milliseconds> delays;  // guarded by mu
  std::map<std::string, std::map<std::string, std::string>> hashes;  // guarded by mu
  std::vector<std::thread> workers;                // guarded by mu
  // Kept so that the destructor can shut down sockets whose workers are blocked in recv.
  std::vector<int> client_fds;                     // guarded by mu
  int open = 0;                                    // guarded by mu
  int accepted = 0;                                // guarded by mu
  std::atomic<bool> stopping{false};

  void Accept() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents || stopping) return;
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mu);
      ++open;
      ++accepted;
      client_fds.push_back(fd);
      workers.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Reads one RESP array of bulk strings; false at the end of the stream.
  static bool ReadCommand(int fd, std::string& buf, std::vector<std::string>& argv) {
    // Appends whatever has arrived, be it part of a command or several; a closed peer and an error
    // both return false.
    auto fill = [&]() {
      char tmp[65536];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    };
    auto line = [&](std::string& out) {
      for (;;) {
        size_t end = buf.find("\r\n");
        if (end != std::string::npos) {
          out = buf.substr(0, end);
          buf.erase(0, end + 2);
          return true;
        }
        if (!fill()) return false;
      }
    };
    std::string head;
    if (!line(head) || head.empty() || head[0] != '*') return false;
    const long n = std::stol(head.substr(1));
    argv.clear();
    for (long i = 0; i < n; ++i) {
      std::string len_line;
      if (!line(len_line) || len_line.empty() || len_line[0] != '$') return false;
      const size_t len = std::stoul(len_line.substr(1));
      // The length decides where an argument ends, so its bytes may contain CRLF. For $3 and SET
      // this waits for 5 bytes, keeps 3 and drops 5; what follows stays in buf for the next call.
      while (buf.size() < len + 2) {
        if (!fill()) return false;
      }
      argv.push_back(buf.substr(0, len));
      buf.erase(0, len + 2);
    }
    return true;
  }

  // Records the command and picks its reply under the mutex. The order of the checks matters: a
  // scripted failure comes first and overrides even AUTH, and the password check comes before the
  // remaining commands. `authed` belongs to one connection, so a login there does not open
  // another.
  std::string Answer(const std::vector<std::string>& argv, bool& authed) {
    const std::string name = argv.empty() ? "" : Upper(argv[0]);
    std::chrono::milliseconds delay{0};
    std::string reply;
    {
      std::lock_guard lock(mu);
      commands.push_back(argv);
      if (auto it = delays.find(name); it != delays.end()) delay = it->second;
      if (auto it = failures.find(name); it != failures.end()) {
        reply = "-" + it->second + "\r\n";
      } else if (name == "AUTH") {
        // The last argument is compared, so AUTH works with or without a user name, and the user
        // name is not checked.
        authed = !argv.empty() && argv.back() == password;
        reply = authed ? "+OK\r\n" : "-WRONGPASS invalid username-password pair\r\n";
      } else if (!password.empty() && !authed) {
        reply = "-NOAUTH Authentication required.\r\n";
      } else if (name == "PING") {
        reply = "+PONG\r\n";
      } else if (name == "SELECT") {
        reply = "+OK\r\n";
      } else if (name == "FT.INFO") {
        reply = argv.size() > 1 && indexes.count(argv[1]) ? "*2\r\n$10\r\nindex_name\r\n" + Bulk(argv[1])
                                                          : std::string("-Unknown index name\r\n");
      } else if (name == "FT.CREATE") {
        if (argv.size() > 1 && indexes.count(argv[1])) {
          reply = "-Index already exists\r\n";
        } else {
          indexes.insert(argv.size() > 1 ? argv[1] : "");
          reply = "+OK\r\n";
        }
      } else if (name == "FT.DROPINDEX") {
        reply = argv.size() > 1 && indexes.erase(argv[1]) ? "+OK\r\n" : "-Unknown Index name\r\n";
      } else if (name == "HMSET") {
        // Name, key and field/value pairs make an even count of at least 4: HMSET k a 1 has 4
        // arguments, while HMSET k a 1 b has 5 and is refused.
        if (argv.size() < 4 || argv.size() % 2 != 0) {
          reply = "-ERR wrong number of arguments for 'hmset' command\r\n";
        } else {
          auto& hash = hashes[argv[1]];
          for (size_t i = 2; i + 1 < argv.size(); i += 2) hash[argv[i]] = argv[i + 1];
          reply = "+OK\r\n";
        }
      } else if (name == "FT.SEARCH") {
        reply = search_reply;
      } else {
        reply = "-ERR unknown command '" + (argv.empty() ? "" : argv[0]) + "'\r\n";
      }
    }
    // Sleeps after the mutex is released, so a delayed command holds up its own connection but not
    // the others or the test's own calls. A scripted failure is delayed too.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    return reply;
  }

  void Serve(int fd) {
    std::string buf;
    std::vector<std::string> argv;
    bool authed = false;
    while (!stopping && ReadCommand(fd, buf, argv)) {
      // Replies of pipelined commands go out together once the input is
      // drained, as a server answers a batch.
      std::string out = Answer(argv, authed);
      while (!buf.empty() && ReadCommand(fd, buf, argv)) out += Answer(argv, authed);
      // MSG_NOSIGNAL turns a write to a closed peer into an error; SIGPIPE would by default end
      // the test process.
      if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(fd);
    std::lock_guard lock(mu);
    --open;
    client_fds.erase(std::remove(client_fds.begin(), client_fds.end(), fd), client_fds.end());
    cv.notify_all();
  }
};

FakeRedis::FakeRedis(std::string password) : impl_(std::make_shared<Impl>()) {
  impl_->password = std::move(password);
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the kernel picks a free one and getsockname reads it back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(impl_->listen_fd, 64);
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->port = ntohs(addr.sin_port);
  if (::pipe(impl_->wake) != 0) impl_->wake[0] = impl_->wake[1] = -1;
  // Started last, when the socket already listens and the port is known. The raw pointer stays
  // valid because the destructor joins this thread before impl_ is released.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->Accept(); });
}

FakeRedis::~FakeRedis() {
  impl_->stopping = true;
  if (::write(impl_->wake[1], "x", 1) < 0) {
  }
  impl_->acceptor.join();
  // The threads are moved out under the mutex but joined without it: each worker locks it on its
  // way out, so joining with it held would deadlock. The acceptor has ended by now, so no worker
  // can be added.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    for (int fd : impl_->client_fds) ::shutdown(fd, SHUT_RDWR);
    workers = std::move(impl_->workers);
  }
  for (auto& w : workers) w.join();
  ::close(impl_->listen_fd);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

uint16_t FakeRedis::port() const { return impl_->port; }
std::string FakeRedis::url() const { return "redis://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::vector<std::string>> FakeRedis::commands() const {
  std::lock_guard lock(impl_->mu);
  return impl_->commands;
}
std::vector<std::vector<std::string>> FakeRedis::commands(const std::string& name) const {
  std::vector<std::vector<std::string>> out;
  for (auto& c : commands()) {
    if (!c.empty() && Upper(c[0]) == Upper(name)) out.push_back(c);
  }
  return out;
}
void FakeRedis::AddIndex(const std::string& name) {
  std::lock_guard lock(impl_->mu);
  impl_->indexes.insert(name);
}
bool FakeRedis::HasIndex(const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  return impl_->indexes.count(name) > 0;
}
void FakeRedis::SetSearchReply(std::string resp) {
  std::lock_guard lock(impl_->mu);
  impl_->search_reply = std::move(resp);
}
void FakeRedis::FailCommand(const std::string& name, std::string error) {
  std::lock_guard lock(impl_->mu);
  // Stored in upper case because Answer looks names up that way; it applies to every later call of
  // the command.
  impl_->failures[Upper(name)] = std::move(error);
}
void FakeRedis::DelayCommand(const std::string& name, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->delays[Upper(name)] = delay;
}
std::map<std::string, std::map<std::string, std::string>> FakeRedis::hashes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->hashes;
}
int FakeRedis::open_connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}
int FakeRedis::connections_accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}
bool FakeRedis::WaitForNoConnections(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // The count is tested before waiting, so this returns true at once when no connection was ever
  // opened.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->open == 0; });
}

std::string SearchReply(
    int64_t total,
    const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>& docs) {
  // One element for the total plus two per document, its key and its field array: 2 documents give
  // *5. `total` is written as passed and may differ from the number of documents.
  std::string out = "*" + std::to_string(1 + 2 * docs.size()) + "\r\n:" + std::to_string(total) + "\r\n";
  for (const auto& [key, fields] : docs) {
    out += Bulk(key) + "*" + std::to_string(2 * fields.size()) + "\r\n";
    for (const auto& [f, v] : fields) out += Bulk(f) + Bulk(v);
  }
  return out;
}

}  // namespace pontrel::tests::fakes
