#include "platform/http/client.h"

// GCC 12 takes asio's coroutine frame allocation for a mismatched
// new/delete pair in optimised builds (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "logger/logger.h"
#include "platform/base/cpus.h"
#include "platform/http/curl_header_list.h"
#include "platform/http/direct_exchange.h"

namespace pontrel::platform::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Finished connections each loop keeps for reuse.
constexpr long kIdleConnectionsPerLoop = 256;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Go names methods this way in its error texts: "Get", "Post".
std::string MethodWord(std::string_view method) {
  std::string out = Lower(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, no brackets
  uint16_t port = 0;
  std::string authority;  // host[:port] as written, for the Host field
  std::string target;     // path and query, "/" when empty
  bool userinfo = false;  // "user:password@" before the host
};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The bytes a path, query or fragment may hold as they are (RFC 3986
// pchar, "/" and "?"), '%' aside.
bool IsUrlTextByte(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':':
    case '@': case '/': case '?':
      return true;
    default:
      return false;
  }
}

// The common form, "http[s]://name-or-ipv4[:port][/path][?query][#frag]"
// with nothing to decode in the name, read without the general parser,
// which costs more than the rest of the request's URL work together.
// Anything else (user info, IPv6, an unusual byte) is left to it: nullopt.
std::optional<UrlParts> SplitSimpleUrl(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0 || scheme_end > 5) return std::nullopt;
  UrlParts parts;
  parts.scheme = Lower(url.substr(0, scheme_end));
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  const size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  const size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  if (host.empty()) return std::nullopt;
  for (unsigned char c : host) {
    if (!std::isalnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return std::nullopt;
  }
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    unsigned value = 0;
    if (port.empty() || port.size() > 5) return std::nullopt;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
    parts.port = static_cast<uint16_t>(value);
  } else {
    parts.port = parts.scheme == "https" ? 443 : 80;
  }
  bool in_fragment = false;
  size_t fragment_at = tail.size();
  for (size_t i = 0; i < tail.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(tail[i]);
    if (c == '#') {
      if (in_fragment) return std::nullopt;
      in_fragment = true;
      fragment_at = i;
      continue;
    }
    if (c == '%') {
      if (i + 2 >= tail.size() || !IsHex(tail[i + 1]) || !IsHex(tail[i + 2])) return std::nullopt;
      i += 2;
      continue;
    }
    if (!IsUrlTextByte(c)) return std::nullopt;
  }
  parts.host = Lower(host);
  parts.authority = authority;
  parts.target = tail.substr(0, fragment_at);
  if (parts.target.empty() || parts.target.front() != '/') parts.target.insert(0, "/");
  return parts;
}

std::optional<UrlParts> SplitUrl(std::string_view url) {
  if (auto simple = SplitSimpleUrl(url)) return simple;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  UrlParts parts;
  parts.scheme = Lower(parsed->scheme());
  std::string host = parsed->host_address();
  parts.host = Lower(host);
  if (parsed->has_port()) {
    parts.port = parsed->port_number();
  } else {
    parts.port = parts.scheme == "https" ? 443 : 80;
  }
  parts.authority = parsed->encoded_host_and_port();
  parts.target = parsed->encoded_target();
  parts.userinfo = parsed->has_userinfo();
  if (parts.target.empty() || parts.target.front() != '/') parts.target.insert(0, "/");
  return parts;
}

// `location` resolved against `base`, as a client follows it.
std::optional<std::string> ResolveLocation(std::string_view base, std::string_view location) {
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *ref, out)) return std::nullopt;
  out.remove_fragment();
  return std::string(out.buffer());
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

bool NoProxyMatches(std::string_view host, uint16_t port, std::string_view no_proxy) {
  size_t i = 0;
  while (i <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', i);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    std::string entry = Lower(no_proxy.substr(i, comma - i));
    i = comma + 1;
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.front()))) entry.erase(0, 1);
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.back()))) entry.pop_back();
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // CIDR
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      boost::system::error_code ec;
      auto net_addr = asio::ip::make_address(entry.substr(0, slash), ec);
      auto addr = asio::ip::make_address(host, ec ? ec : ec);
      if (ec) continue;
      int bits = std::atoi(entry.c_str() + slash + 1);
      if (net_addr.is_v4() && addr.is_v4()) {
        uint32_t a = addr.to_v4().to_uint(), n = net_addr.to_v4().to_uint();
        uint32_t mask = bits <= 0 ? 0 : (bits >= 32 ? 0xffffffffu : ~((1u << (32 - bits)) - 1));
        if ((a & mask) == (n & mask)) return true;
      }
      continue;
    }
    // Optional port.
    std::string entry_host = entry;
    if (size_t colon = entry.rfind(':'); colon != std::string::npos &&
                                         entry.find(':') == colon && entry.front() != '[') {
      entry_host = entry.substr(0, colon);
      if (std::atoi(entry.c_str() + colon + 1) != port) continue;
    }
    if (entry_host.size() > 2 && entry_host.front() == '[' && entry_host.back() == ']') {
      entry_host = entry_host.substr(1, entry_host.size() - 2);
    }
    if (entry_host.front() == '.') {
      if (host.size() > entry_host.size() && host.ends_with(entry_host)) return true;
      continue;
    }
    if (host == entry_host) return true;
    if (host.size() > entry_host.size() && host.ends_with(entry_host) &&
        host[host.size() - entry_host.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::optional<std::string> EnvFirst(const EnvSource& env, std::string_view a, std::string_view b) {
  if (auto v = env(a); v && !v->empty()) return v;
  if (auto v = env(b); v && !v->empty()) return v;
  return std::nullopt;
}

bool SameOrSubdomain(std::string_view original, std::string_view next) {
  if (original == next) return true;
  return next.size() > original.size() && next.ends_with(original) &&
         next[next.size() - original.size() - 1] == '.';
}

}  // namespace

EnvSource ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

namespace {

std::string ProxyFor(const UrlParts& parts, const EnvSource& env) {
  if (IsLoopbackHost(parts.host)) return {};
  std::optional<std::string> proxy;
  if (parts.scheme == "https") {
    proxy = EnvFirst(env, "HTTPS_PROXY", "https_proxy");
  } else if (parts.scheme == "http") {
    proxy = EnvFirst(env, "HTTP_PROXY", "http_proxy");
  }
  if (!proxy) return {};
  if (auto no_proxy = EnvFirst(env, "NO_PROXY", "no_proxy");
      no_proxy && NoProxyMatches(parts.host, parts.port, *no_proxy)) {
    return {};
  }
  if (proxy->find("://") == std::string::npos) *proxy = "http://" + *proxy;
  return *proxy;
}

}  // namespace

std::string ProxyForURL(std::string_view url, const EnvSource& env) {
  auto parts = SplitUrl(url);
  if (!parts) return {};
  return ProxyFor(*parts, env);
}

// ---------------------------------------------------------------------------

struct Event {
  enum Kind { kHeaders, kData, kDone } kind = kData;
  int status = 0;
  Headers headers;
  std::string data;
  std::optional<Error> error;  // on kDone
  std::string redirect_url;    // on kDone
};

// The consumer's side of a transfer's events: the batch it took from the
// transfer's inbox and works through. Touched only on the consumer's
// executor.
class ClientChannel {
 public:
  bool Empty() const { return head_ == queue_.size(); }
  Event& Front() { return queue_[head_]; }
  void Pop() {
    if (++head_ == queue_.size()) {
      queue_.clear();
      head_ = 0;
    }
  }
  void Take(std::vector<Event>&& batch) {
    if (Empty()) {
      queue_ = std::move(batch);
      head_ = 0;
      return;
    }
    for (Event& e : batch) queue_.push_back(std::move(e));
  }

 private:
  std::vector<Event> queue_;
  size_t head_ = 0;
};
using Channel = ClientChannel;

class ClientTransfer;

namespace {

// The transfers whose consumers wait on one execution context. A wait is
// not an operation of the context, so the context's end would not drop it
// as it drops its own: the set lets the context drop the waits (and the
// coroutines in them) when it shuts down, and keeps the loop from resuming
// a waiter on a context that is gone.
struct WaitSet {
  std::mutex mu;
  bool closed = false;  // guarded by mu
  std::unordered_map<ClientTransfer*, std::weak_ptr<ClientTransfer>> waiting;  // guarded by mu
};

class WaitRegistry : public asio::execution_context::service {
 public:
  using key_type = WaitRegistry;
  static inline asio::execution_context::id id;
  explicit WaitRegistry(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), set(std::make_shared<WaitSet>()) {}
  const std::shared_ptr<WaitSet> set;

 private:
  void shutdown() override;
};

// A consumer suspended until the loop hands over events.
struct Waiter {
  asio::any_completion_handler<void(boost::system::error_code)> handler;
  asio::any_io_executor executor;
  asio::cancellation_slot slot;
  std::shared_ptr<WaitSet> set;  // of the executor's context
};

// Resumes a waiter of `t` on its own executor, unless that executor's
// context is ending; the waiter is then dropped. Its cancellation slot is
// cleared on the executor, before it runs: a slot may only be touched where
// it is emitted.
void Wake(ClientTransfer* t, Waiter w, boost::system::error_code ec) {
  std::shared_ptr<WaitSet> set = w.set;
  std::lock_guard lock(set->mu);
  if (set->closed) return;
  set->waiting.erase(t);
  // Posting under the lock: the context cannot finish shutting down before
  // the handler is in its queue, from where it drops it with its own.
  asio::any_io_executor executor = std::move(w.executor);
  asio::post(executor, [slot = w.slot, handler = std::move(w.handler), ec]() mutable {
    if (slot.is_connected()) slot.clear();
    std::move(handler)(ec);
  });
}

}  // namespace

// One curl transfer. Fields marked "loop" are touched only on the thread of
// the loop that runs it.
class ClientTransfer : public std::enable_shared_from_this<ClientTransfer> {
 public:
  ClientTransfer() = default;
  ~ClientTransfer();

  // Not owning: the loop must never hold the last reference to its own
  // core (it would join itself). Streams keep the core alive.
  ClientCore* client = nullptr;
  CURL* easy = nullptr;
  CurlHeaderList header_list;
  std::string method;
  std::string url;
  std::string url_host;
  std::string dial_host;
  std::string body;
  Headers request_headers;
  std::string proxy;  // empty for a direct connection
  std::chrono::milliseconds timeout{0};
  bool insecure_skip_verify = false;
  bool via_proxy = false;
  // The hand-over from the loop: batches wait in the inbox until the
  // consumer takes them; a consumer that found it empty leaves its waiter,
  // which the next batch resumes with one post to the consumer's executor.
  std::mutex chan_mu;
  std::vector<Event> inbox;      // guarded by chan_mu
  std::optional<Waiter> waiter;  // guarded by chan_mu
  bool consumer_gone = false;    // guarded by chan_mu
  size_t max_pieces = 8;
  std::chrono::milliseconds idle_timeout{0};
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Pieces handed over and not yet taken by the consumer.
  std::atomic<size_t> outstanding{0};
  // Set by the loop when it pauses the transfer; the consumer that clears
  // it asks the loop to resume.
  std::atomic<bool> paused{false};

  // loop
  int status = 0;
  Headers headers;
  bool in_headers = false;
  bool curl_paused = false;  // curl holds the transfer paused
  std::optional<Error> guard_error;
  std::string refused_address;
  Clock::time_point last_activity = Clock::now();
  std::vector<Event> pending;  // events of this loop pass

  void Send(Event ev);
  void Deliver() {
    std::optional<Waiter> w;
    {
      std::lock_guard lock(chan_mu);
      // The inbox stays small: pieces are counted and the transfer pauses
      // before too many wait.
      if (!consumer_gone) {
        if (inbox.empty()) {
          inbox.swap(pending);
        } else {
          for (Event& e : pending) inbox.push_back(std::move(e));
        }
        TakeWaiterLocked(w);
      }
      pending.clear();
    }
    if (w) Wake(this, std::move(*w), {});
  }

  // Moves the waiter, if any, to `out`. Boost 1.81's any_completion_handler
  // recurses without end on move assignment, so it is only ever moved into
  // a new object.
  void TakeWaiterLocked(std::optional<Waiter>& out) {
    if (!waiter) return;
    out.emplace(std::move(*waiter));
    waiter.reset();
  }

  // Ends the transfer with `error` from outside its loop (a loop that is
  // closed takes no more work).
  void EndNow(Error error) {
    std::optional<Waiter> w;
    {
      std::lock_guard lock(chan_mu);
      if (consumer_gone) return;
      Event ev;
      ev.kind = Event::kDone;
      ev.error = std::move(error);
      inbox.push_back(std::move(ev));
      TakeWaiterLocked(w);
    }
    if (w) Wake(this, std::move(*w), {});
  }

  // Consumer: moves the inbox into `ch`, waiting for a batch when it is
  // empty. Callers look at ch.Empty() first: most events come in a batch
  // with others and need no wait.
  asio::awaitable<boost::system::error_code> Fill(Channel& ch);
};

class LoopHost;

// One curl multi handle driven by an io_context: one of its own on a thread
// of its own, or a hosting event loop's (see HostClientLoops). Curl tells
// the loop which sockets to watch and when its next time-out is due (the
// multi-socket interface); the loop waits for exactly those, so a wake-up
// costs work for the sockets that are ready, not for every transfer.
// The sockets sit in an epoll set of the loop's own, which the io_context
// watches as one descriptor: a socket's interest changes only when curl's
// does, and one wake-up serves every socket that is ready (a wait per
// socket would re-arm its descriptor with the kernel on every read).
// Everything below "loop" runs only on the loop's thread.
//
// A hosted loop does not own its io_context: every handler it queues
// keeps it alive, and once closed (its client gone and its transfers
// ended, or the host ending) its handlers do nothing.
class ClientCore : public std::enable_shared_from_this<ClientCore> {
 public:
  enum class Op { kAdd, kRemove, kUnpause };

  // A loop on a thread of its own.
  explicit ClientCore(ClientOptions opts);
  // A loop on `host`'s io_context; made on its thread.
  ClientCore(ClientOptions opts, LoopHost& host);
  ~ClientCore();
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  const ClientOptions options;

  // Queues a command for the loop. Commands that arrive while the loop is
  // busy go with the batch it is about to take, without another wake-up.
  void Post(Op op, std::shared_ptr<ClientTransfer> transfer) {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      if (op == Op::kAdd) transfer->EndNow(ShutDownError(*transfer));
      return;
    }
    commands_.push_back({op, std::move(transfer)});
    // Queued under the lock: a hosted loop is closed under it before its
    // io_context goes.
    if (!std::exchange(drain_scheduled_, true)) asio::post(*ioc_, [this, keep = Keep()] { Drain(); });
  }

  // The client is gone: a hosted loop closes once its transfers ended.
  void Detach() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    detached_ = true;
    if (!std::exchange(drain_scheduled_, true)) asio::post(*ioc_, [this, keep = Keep()] { Drain(); });
  }

  // Hosted loops: ends every transfer and lets go of curl and of the host's
  // io_context. On the host's thread, or while the host ends.
  void Close();

  // Easy handles of finished transfers, kept for the next one. A handle
  // keeps the options every transfer of this core shares, set once when it
  // is created; Prepare() sets each of the others on every transfer, so
  // nothing of the previous one is left and no reset is needed. A handle
  // comes back on whatever thread drops the transfer.
  CURL* TakeHandle() {
    CURL* e = nullptr;
    {
      std::lock_guard lock(free_mu_);
      if (!free_handles_.empty()) {
        e = free_handles_.back();
        free_handles_.pop_back();
      }
    }
    if (e != nullptr) return e;
    e = curl_easy_init();
    if (e != nullptr) SetSharedOptions(e);
    return e;
  }
  void ReturnHandle(CURL* e) {
    std::lock_guard lock(free_mu_);
    if (free_handles_.size() < 256) {
      free_handles_.push_back(e);
      return;
    }
    curl_easy_cleanup(e);
  }

  // loop: a transfer with events for the next hand-off.
  void Touch(std::shared_ptr<ClientTransfer> t) { touched_.push_back(std::move(t)); }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user);
  static size_t OnData(char* data, size_t size, size_t n, void* user);
  static curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address);
  static int OnCloseSocket(void* user, curl_socket_t fd);

 private:
  struct Command {
    Op op;
    std::shared_ptr<ClientTransfer> transfer;
  };
  // A socket curl uses. Curl closes the descriptor, never the loop.
  struct Watch {
    int want = 0;          // CURL_POLL_IN / CURL_POLL_OUT bits
    uint32_t armed = 0;    // the events it has in the epoll set
    bool in_set = false;   // in the epoll set
    bool ours = false;  // opened through OnOpenSocket (closed through OnCloseSocket)
  };
  struct Live {
    std::shared_ptr<ClientTransfer> transfer;
    std::unique_ptr<asio::steady_timer> idle_timer;  // only with an idle limit
  };

  // What a queued handler holds: the hosted loop itself (nothing for a loop
  // of its own, which must never hold the last reference to itself: it
  // would join its own thread).
  std::shared_ptr<ClientCore> Keep() { return hosted_ ? shared_from_this() : nullptr; }
  static Error ShutDownError(const ClientTransfer& t) {
    return Error(fmt::format("{} \"{}\": http client is shut down", MethodWord(t.method), t.url),
                 ErrorKind::kUnavailable);
  }
  void InitMulti();
  // Closes a detached hosted loop with no transfers left.
  void MaybeClose() {
    if (detaching_ && transfers_.empty()) Close();
  }

  static int OnSocket(CURL* easy, curl_socket_t fd, int what, void* user, void* socketp);
  static int OnTimer(CURLM* multi, long timeout_ms, void* user);

  // The options of a new easy handle that are the same for every transfer
  // of this core.
  void SetSharedOptions(CURL* e);

  void Drain();
  void Apply(Command& c);
  bool Adopt(curl_socket_t fd, bool ours);
  void Forget(curl_socket_t fd);
  int UpdateSocket(curl_socket_t fd, int what);
  // Puts the socket's interest into the epoll set, if it differs there.
  bool Register(curl_socket_t fd, Watch& w);
  void Unregister(curl_socket_t fd, Watch& w);
  void StartPoll();
  void OnPoll(boost::system::error_code ec);
  // The only socket in the set, when it is the last one the set took and
  // it waits for exactly what curl wants (no interest left to drop).
  const Watch* SoleWatch() const {
    if (in_set_ != 1) return nullptr;
    auto it = sockets_.find(last_added_);
    if (it == sockets_.end()) return nullptr;
    const Watch& w = it->second;
    const uint32_t wanted = ((w.want & CURL_POLL_IN) ? EPOLLIN : 0u) |
                            ((w.want & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    return w.in_set && wanted != 0 && w.armed == wanted ? &w : nullptr;
  }
  void SetTimeout(long timeout_ms);
  void OnTimerFired();
  void Action(curl_socket_t fd, int flags);
  void CollectDone();
  void Flush();
  void ArmIdle(CURL* easy, Live& live, Clock::time_point at);
  void OnIdle(CURL* easy, const ClientTransfer* expected);
  void Finish(ClientTransfer& t, CURLcode code);
  // Frees on the loop what only the transfer in curl needed.
  static void Retire(ClientTransfer& t) {
    t.header_list.Clear();
  }

  std::mutex free_mu_;
  std::vector<CURL*> free_handles_;  // guarded by free_mu_

  std::mutex mu_;
  std::vector<Command> commands_;  // guarded by mu_
  bool drain_scheduled_ = false;   // guarded by mu_
  bool detached_ = false;          // guarded by mu_
  bool closed_ = false;            // guarded by mu_

  const bool hosted_ = false;
  LoopHost* const host_ = nullptr;
  std::unique_ptr<asio::io_context> own_ioc_;  // a loop of its own
  asio::io_context* ioc_ = nullptr;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  CURLM* multi_ = nullptr;

  // loop
  std::unique_ptr<asio::steady_timer> timer_;
  std::optional<Clock::time_point> deadline_;  // curl's next time-out
  bool timer_armed_ = false;
  Clock::time_point timer_expiry_;
  uint64_t timer_generation_ = 0;
  bool timeout_due_ = false;     // curl asked for its time-outs to run now
  bool timeout_posted_ = false;  // a run of them is queued
  std::unordered_map<curl_socket_t, Watch> sockets_;
  int epfd_ = -1;  // the sockets' epoll set (owned by poller_ once it is made)
  std::unique_ptr<asio::posix::stream_descriptor> poller_;  // epfd_ in the io_context
  bool polling_ = false;   // a wait on poller_ is queued
  bool in_batch_ = false;  // OnPoll is handing the ready sockets to curl
  size_t in_set_ = 0;      // sockets in the epoll set
  curl_socket_t last_added_ = CURL_SOCKET_BAD;  // the socket the set took last
  std::unordered_map<CURL*, Live> transfers_;
  std::vector<std::shared_ptr<ClientTransfer>> touched_;  // with pending events
  std::vector<Command> batch_;                            // commands being applied
  bool detaching_ = false;    // the client is gone (hosted)
  bool loop_closed_ = false;  // Close() ran (hosted)
};

// The client loops an io_context hosts, one per Client that made requests
// on it. Touched only on the context's thread, or when the context ends.
class LoopHost : public asio::execution_context::service {
 public:
  using key_type = LoopHost;
  static inline asio::execution_context::id id;

  explicit LoopHost(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), ioc(static_cast<asio::io_context&>(ctx)) {
    // The services the loops use are made first, so that they are shut
    // down after this one (newest first) and are still there while the
    // loops close.
    asio::steady_timer timer(ioc);
    asio::posix::stream_descriptor descriptor(ioc);
  }

  asio::io_context& ioc;
  std::vector<std::pair<uint64_t, std::shared_ptr<ClientCore>>> cores;  // by client

  void Remove(const ClientCore* core) {
    std::erase_if(cores, [core](const auto& entry) { return entry.second.get() == core; });
  }

 private:
  void shutdown() override {
    auto all = std::move(cores);
    cores.clear();
    for (auto& [_, core] : all) core->Close();
  }
};

namespace {
Status Prepare(ClientTransfer& t);
}  // namespace

ClientCore::ClientCore(ClientOptions opts) : options(std::move(opts)) {
  own_ioc_ = std::make_unique<asio::io_context>(1);
  ioc_ = own_ioc_.get();
  timer_ = std::make_unique<asio::steady_timer>(*ioc_);
  work_.emplace(ioc_->get_executor());
  InitMulti();
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "pontrel-curl");
    for (;;) {
      try {
        ioc_->run();
        return;
      } catch (const std::exception& e) {
        logger::Error().Str("error", e.what()).Msg("http client: loop handler threw");
      }
    }
  });
}

ClientCore::ClientCore(ClientOptions opts, LoopHost& host)
    : options(std::move(opts)), hosted_(true), host_(&host), ioc_(&host.ioc) {
  timer_ = std::make_unique<asio::steady_timer>(*ioc_);
  InitMulti();
}

void ClientCore::InitMulti() {
  // Without the set no socket can be watched: each transfer then fails in
  // UpdateSocket.
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ >= 0) {
    poller_ = std::make_unique<asio::posix::stream_descriptor>(*ioc_);
    boost::system::error_code ec;
    poller_->assign(epfd_, ec);
    if (ec) {
      poller_.reset();
      ::close(epfd_);
      epfd_ = -1;
    }
  }
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, 0L);
  // Curl's own default keeps four connections per transfer in progress, so
  // a dip in load closes connections that the next burst has to open
  // again.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kIdleConnectionsPerLoop);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &ClientCore::OnSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &ClientCore::OnTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

ClientCore::~ClientCore() {
  if (hosted_) {
    // Closed on the host's thread (or as it ended) before the last
    // reference went; what is left is not tied to a thread.
    if (!loop_closed_) Close();
    for (CURL* e : free_handles_) curl_easy_cleanup(e);
    return;
  }
  work_.reset();
  ioc_->stop();
  if (thread_.joinable()) thread_.join();
  // The loop is gone; what is left runs here, in an order that lets curl
  // close its connections through OnCloseSocket while the sockets are
  // still known.
  for (auto& [easy, live] : transfers_) curl_multi_remove_handle(multi_, easy);
  transfers_.clear();
  touched_.clear();
  commands_.clear();
  curl_multi_cleanup(multi_);
  // A wait still queued holds its watch; every descriptor must be handed
  // back before the io_context that registered it goes.
  while (!sockets_.empty()) Forget(sockets_.begin()->first);
  poller_.reset();  // closes the set
  timer_.reset();
  own_ioc_.reset();
  for (CURL* e : free_handles_) curl_easy_cleanup(e);
}

void ClientCore::Close() {
  if (loop_closed_) return;
  // The host's list may hold the last other reference.
  std::shared_ptr<ClientCore> keep = weak_from_this().lock();
  std::vector<Command> left;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    left.swap(commands_);
  }
  loop_closed_ = true;
  for (Command& c : left) {
    if (c.op == Op::kAdd) c.transfer->EndNow(ShutDownError(*c.transfer));
  }
  for (auto& [easy, live] : transfers_) {
    curl_multi_remove_handle(multi_, easy);
    Retire(*live.transfer);
    Event ev;
    ev.kind = Event::kDone;
    ev.error = ShutDownError(*live.transfer);
    live.transfer->Send(std::move(ev));
  }
  Flush();
  transfers_.clear();
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
  while (!sockets_.empty()) Forget(sockets_.begin()->first);
  poller_.reset();  // closes the set; a queued wait ends as aborted
  epfd_ = -1;
  timer_.reset();
  host_->Remove(this);
}

void ClientCore::SetSharedOptions(CURL* e) {
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // The proxy, if any, is chosen before the transfer (NO_PROXY included);
  // an empty list keeps curl from reading the environment on each one.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &ClientCore::OnHeader);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &ClientCore::OnData);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &ClientCore::OnOpenSocket);
  // A connection outlives the transfer that opened it, so its closing
  // goes to the core.
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &ClientCore::OnCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
}

void ClientCore::Drain() {
  {
    std::lock_guard lock(mu_);
    batch_.swap(commands_);
    drain_scheduled_ = false;
    detaching_ = detached_;
  }
  if (loop_closed_) return;
  for (Command& c : batch_) Apply(c);
  batch_.clear();
  // Adding or resuming a transfer asks for curl's time-outs to run at once;
  // doing it here spares a round through the queue.
  if (timeout_due_) {
    timeout_due_ = false;
    Action(CURL_SOCKET_TIMEOUT, 0);
  } else {
    Flush();
  }
  MaybeClose();
}

void ClientCore::Apply(Command& c) {
  ClientTransfer& t = *c.transfer;
  switch (c.op) {
    case Op::kAdd: {
      if (Status ok = Prepare(t); !ok) {
        Event ev;
        ev.kind = Event::kDone;
        ev.error = Error(fmt::format("{} \"{}\": {}", MethodWord(t.method), t.url, ok.error().message()));
        t.Send(std::move(ev));
        break;
      }
      t.last_activity = Clock::now();
      Live& live = transfers_[t.easy];
      live.transfer = c.transfer;
      if (t.idle_timeout.count() > 0) {
        live.idle_timer = std::make_unique<asio::steady_timer>(*ioc_);
        ArmIdle(t.easy, live, t.last_activity + t.idle_timeout);
      }
      if (curl_multi_add_handle(multi_, t.easy) != CURLM_OK) {
        Event ev;
        ev.kind = Event::kDone;
        ev.error = Error(fmt::format("{} \"{}\": failed to start transfer", MethodWord(t.method), t.url),
                         ErrorKind::kUnavailable);
        t.Send(std::move(ev));
        transfers_.erase(t.easy);
      }
      break;
    }
    case Op::kRemove:
      if (auto it = transfers_.find(t.easy);
          it != transfers_.end() && it->second.transfer.get() == &t) {
        curl_multi_remove_handle(multi_, t.easy);
        Retire(t);
        transfers_.erase(it);
      }
      break;
    case Op::kUnpause:
      if (auto it = transfers_.find(t.easy);
          it != transfers_.end() && it->second.transfer.get() == &t && t.curl_paused) {
        t.curl_paused = false;
        t.last_activity = Clock::now();
        // May hand over the piece curl held back, and pause again.
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
      }
      break;
  }
}

bool ClientCore::Adopt(curl_socket_t fd, bool ours) {
  // A number still on record belongs to a descriptor curl closed without
  // saying so; the new one takes its place.
  Forget(fd);
  sockets_.emplace(fd, Watch{.ours = ours});
  return true;
}

void ClientCore::Forget(curl_socket_t fd) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) return;
  Unregister(fd, it->second);
  sockets_.erase(it);
}

void ClientCore::Unregister(curl_socket_t fd, Watch& w) {
  if (!w.in_set) return;
  // A descriptor already closed has left the set by itself.
  (void)::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  w.in_set = false;
  w.armed = 0;
  --in_set_;
}

int ClientCore::OnSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  return static_cast<ClientCore*>(user)->UpdateSocket(fd, what);
}

int ClientCore::UpdateSocket(curl_socket_t fd, int what) {
  auto it = sockets_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == sockets_.end()) return 0;
    if (!it->second.ours) {
      // Curl's own descriptors (the resolver's wake-up pair) may be closed
      // right after this without a word to us.
      Forget(fd);
    } else {
      // Ours stay registered while the connection lives, ready for reuse:
      // an idle connection reports nothing, and the one that does (the
      // peer closed it, or data came for a paused transfer) leaves the set
      // then (OnPoll).
      it->second.want = 0;
    }
    return 0;
  }
  if (it == sockets_.end()) {
    Adopt(fd, false);
    it = sockets_.find(fd);
  }
  it->second.want = what & (CURL_POLL_IN | CURL_POLL_OUT);
  if (!Register(fd, it->second)) return -1;
  StartPoll();
  return 0;
}

bool ClientCore::Register(curl_socket_t fd, Watch& w) {
  if (epfd_ < 0) return false;
  const uint32_t wanted = ((w.want & CURL_POLL_IN) ? EPOLLIN : 0u) |
                          ((w.want & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  // The set is level-triggered, so that what curl leaves unread (it reads
  // one buffer per call) is reported again. Read interest curl dropped may
  // stay until the socket reports (it costs nothing until then); write
  // interest may not, as a socket is nearly always writable.
  if (w.in_set && (wanted & ~w.armed) == 0 && ((w.armed & ~wanted) & EPOLLOUT) == 0) return true;
  if (wanted == 0) {
    Unregister(fd, w);
    return true;
  }
  epoll_event ev{};
  ev.events = wanted;
  ev.data.fd = fd;
  int rc = ::epoll_ctl(epfd_, w.in_set ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
  if (rc != 0 && !w.in_set && errno == EEXIST) {
    rc = ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
  }
  if (rc != 0) return false;
  if (!w.in_set) {
    ++in_set_;
    last_added_ = fd;
  }
  w.in_set = true;
  w.armed = wanted;
  return true;
}

void ClientCore::StartPoll() {
  if (polling_ || in_batch_ || !poller_ || in_set_ == 0) return;
  polling_ = true;
  poller_->async_wait(asio::posix::descriptor_base::wait_read,
                      [this, keep = Keep()](boost::system::error_code ec) { OnPoll(ec); });
}

void ClientCore::OnPoll(boost::system::error_code ec) {
  polling_ = false;
  if (ec == asio::error::operation_aborted || loop_closed_ || epfd_ < 0) return;
  constexpr int kMaxEvents = 64;
  epoll_event events[kMaxEvents];
  int n = 0;
  if (const Watch* sole = SoleWatch(); sole != nullptr) {
    // One socket in the set, which reported: the events it waits for are
    // the ones to hand curl, without asking the set (a readiness that is
    // not there costs curl one read or write that finds nothing).
    events[0].data.fd = last_added_;
    events[0].events = sole->armed;
    n = 1;
  } else {
    n = ::epoll_wait(epfd_, events, kMaxEvents, 0);
  }
  // What each ready socket is ready for, read before curl runs: curl may
  // close and open sockets while it works through them.
  std::pair<curl_socket_t, int> ready[kMaxEvents];
  int count = 0;
  for (int i = 0; i < n; ++i) {
    const curl_socket_t fd = events[i].data.fd;
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) continue;
    Watch& w = it->second;
    const uint32_t got = events[i].events;
    // An error or a hang-up is for curl to find by reading or writing, as
    // it would after a plain readiness.
    const bool broken = (got & (EPOLLERR | EPOLLHUP)) != 0;
    int flags = 0;
    if ((w.want & CURL_POLL_IN) && (broken || (got & EPOLLIN))) flags |= CURL_CSELECT_IN;
    if ((w.want & CURL_POLL_OUT) && (broken || (got & EPOLLOUT))) flags |= CURL_CSELECT_OUT;
    if (flags == 0) {
      // Interest curl dropped: it leaves the set now, not to report again.
      if (w.want == 0) {
        Unregister(fd, w);
      } else {
        (void)Register(fd, w);
      }
      continue;
    }
    ready[count++] = {fd, flags};
  }
  if (count > 0) {
    in_batch_ = true;
    int running = 0;
    for (int i = 0; i < count; ++i) {
      // Skipped when an earlier socket's work closed it.
      if (!sockets_.contains(ready[i].first)) continue;
      curl_multi_socket_action(multi_, ready[i].first, ready[i].second, &running);
      if (loop_closed_) break;
    }
    in_batch_ = false;
    if (!loop_closed_) {
      CollectDone();
      Flush();
      MaybeClose();
    }
  }
  if (!loop_closed_) StartPoll();
}

int ClientCore::OnTimer(CURLM*, long timeout_ms, void* user) {
  static_cast<ClientCore*>(user)->SetTimeout(timeout_ms);
  return 0;
}

void ClientCore::SetTimeout(long timeout_ms) {
  if (timeout_ms < 0) {
    // The timer may still fire; with no deadline it does nothing.
    deadline_.reset();
    return;
  }
  if (timeout_ms == 0) {
    // Curl must not be re-entered from its own callback: run them next.
    deadline_.reset();
    timeout_due_ = true;
    if (!std::exchange(timeout_posted_, true)) {
      asio::post(*ioc_, [this, keep = Keep()] {
        timeout_posted_ = false;
        if (loop_closed_) return;
        if (std::exchange(timeout_due_, false)) Action(CURL_SOCKET_TIMEOUT, 0);
      });
    }
    return;
  }
  const Clock::time_point at = Clock::now() + std::chrono::milliseconds(timeout_ms);
  deadline_ = at;
  // Curl moves its deadline with nearly every step of every transfer. A
  // timer that fires earlier than needed just waits again, so only an
  // earlier deadline touches it.
  if (timer_armed_ && timer_expiry_ <= at) return;
  timer_armed_ = true;
  timer_expiry_ = at;
  const uint64_t generation = ++timer_generation_;
  timer_->expires_at(at);
  timer_->async_wait([this, generation, keep = Keep()](boost::system::error_code ec) {
    if (loop_closed_ || generation != timer_generation_) return;
    timer_armed_ = false;
    if (!ec) OnTimerFired();
  });
}

void ClientCore::OnTimerFired() {
  if (!deadline_) return;
  if (Clock::now() < *deadline_) {
    const Clock::time_point at = *deadline_;
    deadline_.reset();
    SetTimeout(std::max<long>(
        1, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count())));
    return;
  }
  deadline_.reset();
  Action(CURL_SOCKET_TIMEOUT, 0);
}

void ClientCore::Action(curl_socket_t fd, int flags) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, flags, &running);
  CollectDone();
  Flush();
  MaybeClose();
}

void ClientCore::CollectDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode result = msg->data.result;
    auto it = transfers_.find(easy);
    if (it == transfers_.end()) continue;
    Finish(*it->second.transfer, result);
    curl_multi_remove_handle(multi_, easy);
    Retire(*it->second.transfer);
    transfers_.erase(it);
  }
}

void ClientCore::Flush() {
  for (auto& t : touched_) t->Deliver();
  touched_.clear();
}

void ClientCore::ArmIdle(CURL* easy, Live& live, Clock::time_point at) {
  live.idle_timer->expires_at(at);
  live.idle_timer->async_wait(
      [this, easy, expected = live.transfer.get(), keep = Keep()](boost::system::error_code ec) {
        if (!ec && !loop_closed_) OnIdle(easy, expected);
      });
}

void ClientCore::OnIdle(CURL* easy, const ClientTransfer* expected) {
  auto it = transfers_.find(easy);
  if (it == transfers_.end() || it->second.transfer.get() != expected) return;
  ClientTransfer& t = *it->second.transfer;
  const auto now = Clock::now();
  // A transfer paused for a slow consumer is not stalled; the limit counts
  // again from its resumption. Activity moves the deadline without
  // touching the timer, which looks again when it fires.
  if (t.curl_paused) {
    ArmIdle(easy, it->second, now + t.idle_timeout);
    return;
  }
  if (now - t.last_activity < t.idle_timeout) {
    ArmIdle(easy, it->second, t.last_activity + t.idle_timeout);
    return;
  }
  Event ev;
  ev.kind = Event::kDone;
  ev.error = Error(fmt::format("{} \"{}\": no data received for {}ms", MethodWord(t.method), t.url,
                               t.idle_timeout.count()),
                   ErrorKind::kDeadlineExceeded);
  t.Send(std::move(ev));
  curl_multi_remove_handle(multi_, easy);
  Retire(t);
  transfers_.erase(it);
  Flush();
  MaybeClose();
}

void ClientCore::Finish(ClientTransfer& t, CURLcode code) {
  Event ev;
  ev.kind = Event::kDone;
  if (code != CURLE_OK) {
    std::string detail;
    ErrorKind kind = ErrorKind::kUnavailable;
    if (t.guard_error && (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
                          code == CURLE_COULDNT_RESOLVE_PROXY)) {
      detail = "dial tcp " + t.refused_address + ": " + t.guard_error->message();
      kind = ErrorKind::kPermissionDenied;
    } else {
      detail = t.errbuf[0] != '\0' ? std::string(t.errbuf) : curl_easy_strerror(code);
      if (code == CURLE_OPERATION_TIMEDOUT) kind = ErrorKind::kDeadlineExceeded;
    }
    ev.error = Error(fmt::format("{} \"{}\": {}", MethodWord(t.method), t.url, detail), kind);
  } else {
    char* redirect = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) {
      ev.redirect_url = redirect;
    }
  }
  t.Send(std::move(ev));
}

size_t ClientCore::OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<ClientTransfer*>(user);
  std::string_view line(data, size * n);
  t->last_activity = Clock::now();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    t->headers.reserve(16);
    size_t sp = line.find(' ');
    t->status = 0;
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), t->status);
    }
    t->in_headers = true;
    return size * n;
  }
  if (line.empty()) {
    if (t->in_headers && t->status >= 200) {
      Event ev;
      ev.kind = Event::kHeaders;
      ev.status = t->status;
      ev.headers = std::move(t->headers);
      t->headers.clear();
      t->outstanding.fetch_add(1);
      t->Send(std::move(ev));
    }
    t->in_headers = false;
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->headers.Add(line.substr(0, colon), value);
  }
  return size * n;
}

size_t ClientCore::OnData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<ClientTransfer*>(user);
  const size_t len = size * n;
  t->last_activity = Clock::now();
  if (t->outstanding.load() >= t->max_pieces) {
    t->paused.store(true);
    // The consumer may have drained in between; pausing now would wait
    // for a resumption that never comes.
    if (t->outstanding.load() >= t->max_pieces) {
      t->curl_paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->paused.store(false);
  }
  Event ev;
  ev.kind = Event::kData;
  ev.data.assign(data, len);
  t->outstanding.fetch_add(1);
  t->Send(std::move(ev));
  return len;
}

curl_socket_t ClientCore::OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<ClientTransfer*>(user);
  const ConnectCheck& check = t->client->options.connect_check;
  if (purpose == CURLSOCKTYPE_IPCXN && check) {
    char ip[INET6_ADDRSTRLEN] = {0};
    uint16_t port = 0;
    if (address->family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&address->addr);
      inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof(ip));
      port = ntohs(sin->sin_port);
    } else if (address->family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&address->addr);
      inet_ntop(AF_INET6, &sin6->sin6_addr, ip, sizeof(ip));
      port = ntohs(sin6->sin6_port);
    }
    Status ok = check(ConnectTarget{t->url_host, t->dial_host, ip, port, false});
    if (!ok) {
      t->guard_error = ok.error();
      t->refused_address = address->family == AF_INET6 ? fmt::format("[{}]:{}", ip, port)
                                                       : fmt::format("{}:{}", ip, port);
      return CURL_SOCKET_BAD;
    }
  }
  curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  if (!t->client->Adopt(fd, true)) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int ClientCore::OnCloseSocket(void* user, curl_socket_t fd) {
  static_cast<ClientCore*>(user)->Forget(fd);
  return ::close(fd);
}

ClientTransfer::~ClientTransfer() {
  // Only ever destroyed once the transfer left the multi handle.
  if (easy != nullptr) client->ReturnHandle(easy);
}

asio::awaitable<boost::system::error_code> ClientTransfer::Fill(Channel& ch) {
  {
    std::lock_guard lock(chan_mu);
    if (!inbox.empty()) {
      ch.Take(std::move(inbox));
      inbox.clear();
      co_return boost::system::error_code{};
    }
  }
  auto [ec] = co_await asio::async_initiate<decltype(kTuple), void(boost::system::error_code)>(
      [this](auto handler) {
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        std::shared_ptr<WaitSet> set =
            asio::use_service<WaitRegistry>(asio::query(executor, asio::execution::context)).set;
        Waiter w{std::move(handler), std::move(executor), slot, std::move(set)};
        std::unique_lock lock(chan_mu);
        if (!inbox.empty()) {
          // A batch came while the wait was being set up.
          lock.unlock();
          Wake(this, std::move(w), {});
          return;
        }
        {
          std::lock_guard set_lock(w.set->mu);
          if (!w.set->closed) w.set->waiting.emplace(this, weak_from_this());
        }
        if (w.slot.is_connected()) {
          // Runs on the consumer's executor, where the slot is emitted; the
          // transfer outlives it, as the waiting consumer holds it.
          w.slot.assign([this](asio::cancellation_type) {
            std::optional<Waiter> cancelled;
            {
              std::lock_guard lock(chan_mu);
              TakeWaiterLocked(cancelled);
            }
            if (cancelled) Wake(this, std::move(*cancelled), asio::error::operation_aborted);
          });
        }
        waiter.emplace(std::move(w));
      },
      kTuple);
  if (!ec) {
    std::lock_guard lock(chan_mu);
    ch.Take(std::move(inbox));
    inbox.clear();
  }
  co_return ec;
}

namespace {

void WaitRegistry::shutdown() {
  std::unordered_map<ClientTransfer*, std::weak_ptr<ClientTransfer>> waiting;
  {
    std::lock_guard lock(set->mu);
    set->closed = true;
    waiting.swap(set->waiting);
  }
  std::vector<Waiter> dropped;
  for (auto& [_, weak] : waiting) {
    std::shared_ptr<ClientTransfer> t = weak.lock();
    if (!t) continue;
    std::lock_guard lock(t->chan_mu);
    if (t->waiter && t->waiter->set == set) {
      dropped.emplace_back(std::move(*t->waiter));
      t->waiter.reset();
    }
  }
  // Dropped outside the locks: the coroutines' frames go with them, and
  // with a frame its stream, whose destructor takes its transfer's lock.
  dropped.clear();
}

}  // namespace

void ClientTransfer::Send(Event ev) {
  if (pending.empty()) {
    client->Touch(shared_from_this());
    // Headers, body and end often come in one pass: room for them at once.
    pending.reserve(4);
  }
  pending.push_back(std::move(ev));
}

namespace {

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Builds the curl easy handle of one hop; on the loop's thread, which has
// the time for it.
Status Prepare(ClientTransfer& t) {
  CURL* e = t.client->TakeHandle();
  if (e == nullptr) return Fail("failed to create curl handle");
  t.easy = e;
  // Every option one transfer may set differently from another is set
  // here, whether or not it differs from curl's default: the handle may
  // come from an earlier transfer.
  curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_PROXY, t.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(t.timeout.count()));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, t.insecure_skip_verify ? 0L : 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, t.insecure_skip_verify ? 0L : 2L);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);

  // The method last: each branch undoes what another may have left.
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
  if (t.method == "GET" && t.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (t.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    if (t.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str());
  }

  t.header_list.Build(t.request_headers);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list.get());
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------

ResponseStream::~ResponseStream() {
  if (!transfer_) return;  // a direct exchange ends with its member
  {
    std::lock_guard lock(transfer_->chan_mu);
    transfer_->consumer_gone = true;
    transfer_->inbox.clear();
  }
  if (!done_) client_->Post(ClientCore::Op::kRemove, transfer_);
}

asio::awaitable<Result<std::string_view>> ResponseStream::Next() {
  if (done_) co_return std::string_view();
  if (direct_) {
    Result<std::string_view> piece = co_await direct_->Next();
    if (!piece || piece->empty()) done_ = true;
    co_return piece;
  }
  ClientTransfer& t = *transfer_;
  boost::system::error_code ec;
  if (channel_->Empty()) ec = co_await t.Fill(*channel_);
  if (ec) {
    done_ = true;
    client_->Post(ClientCore::Op::kRemove, transfer_);
    co_return Fail(fmt::format("{} \"{}\": {}", MethodWord(t.method), t.url,
                               ec == asio::error::operation_aborted ? "context canceled" : ec.message()),
                   ErrorKind::kCanceled);
  }
  Event& ev = channel_->Front();
  if (ev.kind == Event::kDone) {
    done_ = true;
    std::optional<Error> error = std::move(ev.error);
    channel_->Pop();
    if (error) co_return std::unexpected(std::move(*error));
    co_return std::string_view();
  }
  t.outstanding.fetch_sub(1);
  if (t.paused.exchange(false)) client_->Post(ClientCore::Op::kUnpause, transfer_);
  piece_ = std::move(ev.data);
  channel_->Pop();
  co_return std::string_view(piece_);
}

ResponseStream::Ready ResponseStream::WhatIsReady() {
  if (done_) return Ready::kEnd;
  if (direct_) {
    switch (direct_->WhatIsReady()) {
      case DirectExchange::Ready::kPiece: return Ready::kPiece;
      case DirectExchange::Ready::kEnd: return Ready::kEnd;
      case DirectExchange::Ready::kNothing: return Ready::kNothing;
    }
  }
  if (channel_->Empty()) {
    std::lock_guard lock(transfer_->chan_mu);
    if (transfer_->inbox.empty()) return Ready::kNothing;
    channel_->Take(std::move(transfer_->inbox));
    transfer_->inbox.clear();
  }
  const Event& ev = channel_->Front();
  if (ev.kind != Event::kDone) return Ready::kPiece;
  return ev.error ? Ready::kNothing : Ready::kEnd;
}

asio::awaitable<Result<std::string>> ResponseStream::ReadAll(size_t max_bytes) {
  std::string out;
  for (;;) {
    Result<std::string_view> piece = co_await Next();
    if (!piece) co_return std::unexpected(piece.error());
    if (piece->empty()) break;
    if (out.size() + piece->size() > max_bytes) {
      co_return Fail(fmt::format("response body exceeds {} bytes", max_bytes),
                     ErrorKind::kResourceExhausted);
    }
    out.append(*piece);
  }
  co_return out;
}

void HostClientLoops(asio::io_context& ioc) {
  (void)asio::use_service<LoopHost>(static_cast<asio::execution_context&>(ioc));
}

namespace {
std::atomic<uint64_t> next_client_id{1};
}  // namespace

Client::Client(ClientOptions options)
    : options_(std::move(options)),
      shared_options_(std::make_shared<const ClientOptions>(options_)),
      id_(next_client_id.fetch_add(1, std::memory_order_relaxed)) {}

std::shared_ptr<Client> Client::New(ClientOptions options) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!options.env) options.env = ProcessEnvironment();
  return std::shared_ptr<Client>(new Client(std::move(options)));
}

Client::~Client() {
  std::vector<std::weak_ptr<ClientCore>> hosted;
  {
    std::lock_guard lock(hosted_mu_);
    hosted.swap(hosted_);
  }
  for (auto& weak : hosted) {
    if (auto core = weak.lock()) core->Detach();
  }
}

std::shared_ptr<ClientCore> Client::CoreFor(const asio::any_io_executor& executor) {
  asio::execution_context& ctx = asio::query(executor, asio::execution::context);
  if (asio::has_service<LoopHost>(ctx)) {
    // On the host's thread: the coroutine runs on its executor.
    LoopHost& host = asio::use_service<LoopHost>(ctx);
    for (const auto& [id, core] : host.cores) {
      if (id == id_) return core;
    }
    auto core = std::make_shared<ClientCore>(options_, host);
    host.cores.emplace_back(id_, core);
    std::lock_guard lock(hosted_mu_);
    std::erase_if(hosted_, [](const std::weak_ptr<ClientCore>& w) { return w.expired(); });
    hosted_.push_back(core);
    return core;
  }
  std::call_once(own_once_, [this] {
    int threads = options_.threads;
    if (threads <= 0) {
      threads = static_cast<int>(std::clamp(platform::base::UsableCpus() / 2, 1u, 4u));
    }
    for (int i = 0; i < threads; ++i) cores_.push_back(std::make_shared<ClientCore>(options_));
  });
  return cores_[next_.fetch_add(1, std::memory_order_relaxed) % cores_.size()];
}

asio::awaitable<Result<std::unique_ptr<ResponseStream>>> Client::Open(ClientRequest request) {
  auto executor = co_await asio::this_coro::executor;
  // Held for the whole request: the Client may go while it runs.
  const std::shared_ptr<const ClientOptions> opts = shared_options_;
  const uint64_t client_id = id_;
  // The curl loop, taken on the first hop when any hop may need it: the
  // Client is only certain to be there before the first wait.
  std::shared_ptr<ClientCore> impl_;
  // A server's I/O loop (HostClientLoops), which runs until it is stopped.
  const bool hosting =
      asio::has_service<LoopHost>(asio::query(executor, asio::execution::context));
  // A method is one token: anything else would write lines of its own.
  if (!IsHttpToken(request.method)) {
    co_return Fail(fmt::format("net/http: invalid method \"{}\"", request.method),
                   ErrorKind::kInvalidArgument);
  }
  std::string url = request.url;
  std::string original_host;
  for (int hop = 0;; ++hop) {
    auto parts = SplitUrl(url);
    if (!parts || parts->host.empty()) {
      co_return Fail(fmt::format("{} \"{}\": invalid URL", MethodWord(request.method), url),
                     ErrorKind::kInvalidArgument);
    }
    if (parts->scheme != "http" && parts->scheme != "https") {
      co_return Fail(fmt::format("{} \"{}\": unsupported protocol scheme \"{}\"",
                                 MethodWord(request.method), url, parts->scheme),
                     ErrorKind::kInvalidArgument);
    }
    if (hop == 0) original_host = parts->host;
    if (opts->url_check) {
      if (Status ok = opts->url_check(url); !ok) {
        co_return std::unexpected(
            Wrap(fmt::format("{} \"{}\"", MethodWord(request.method), url), ok.error()));
      }
    }
    std::string proxy = opts->use_env_proxy ? ProxyFor(*parts, opts->env) : "";
    const bool last_hop = hop >= request.max_redirects;
    std::unique_ptr<ResponseStream> stream;
    std::string next_url;
    // User info (Basic credentials from the URL) is left to curl.
    const bool direct =
        opts->direct_http && parts->scheme == "http" && proxy.empty() && !parts->userinfo;
    if (hop == 0 && (!direct || request.max_redirects > 0)) impl_ = CoreFor(executor);
    if (direct) {
      DirectRequest dr;
      dr.client_id = client_id;
      dr.connect_check = opts->connect_check
                             ? std::shared_ptr<const ConnectCheck>(opts, &opts->connect_check)
                             : nullptr;
      dr.connect_timeout = opts->connect_timeout;
      dr.long_lived_loop = hosting;
      dr.method = request.method;
      dr.url = url;
      dr.host = parts->host;
      dr.port = parts->port;
      dr.host_header = std::move(parts->authority);
      dr.target = std::move(parts->target);
      dr.headers = last_hop ? std::move(request.headers) : request.headers;
      dr.body = last_hop ? std::move(request.body) : request.body;
      dr.timeout = request.timeout;
      dr.idle_timeout = request.idle_timeout;
      auto opened = co_await DirectExchange::Open(std::move(dr));
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      stream = std::unique_ptr<ResponseStream>(new ResponseStream());
      stream->status_ = (*opened)->status();
      stream->headers_ = std::move((*opened)->headers());
      stream->url_ = url;
      stream->direct_ = std::move(*opened);
      if (!IsRedirect(stream->status_) || last_hop) co_return stream;
      std::string location(stream->headers_.Get("Location"));
      if (location.empty()) co_return stream;
      // Drain the redirect's body (bounded) to keep the connection reusable.
      for (size_t drained = 0; drained <= (1u << 20);) {
        Result<std::string_view> piece = co_await stream->Next();
        if (!piece) co_return std::unexpected(piece.error());
        if (piece->empty()) break;
        drained += piece->size();
      }
      if (auto resolved = ResolveLocation(url, location)) next_url = std::move(*resolved);
      if (next_url.empty()) {
        co_return Fail(fmt::format("{} \"{}\": failed to follow redirect to \"{}\"",
                                   MethodWord(request.method), url, location));
      }
    } else {
      const ClientCore& impl = *impl_;
      if (!proxy.empty() && opts->connect_check) {
        // The connection goes to the proxy, so the addresses of the URL's
        // host are checked here, before anything is sent.
        asio::ip::tcp::resolver resolver(executor);
        auto [rec, results] =
            co_await resolver.async_resolve(parts->host, std::to_string(parts->port), kTuple);
        if (rec) {
          co_return Fail(fmt::format("{} \"{}\": dial tcp: lookup {}: {}", MethodWord(request.method),
                                     url, parts->host, rec.message()),
                         ErrorKind::kUnavailable);
        }
        for (const auto& entry : results) {
          std::string ip = entry.endpoint().address().to_string();
          Status ok = opts->connect_check(
              ConnectTarget{parts->host, parts->host, ip, entry.endpoint().port(), true});
          if (!ok) {
            co_return std::unexpected(Error(
                fmt::format("{} \"{}\": dial tcp {}: {}", MethodWord(request.method), url,
                            entry.endpoint().address().is_v6()
                                ? fmt::format("[{}]:{}", ip, entry.endpoint().port())
                                : fmt::format("{}:{}", ip, entry.endpoint().port()),
                            ok.error().message()),
                ErrorKind::kPermissionDenied));
          }
        }
      }
        // The request's headers and body go with the transfer, copied only
        // when a redirect may need them again.
        auto t = std::make_shared<ClientTransfer>();
      t->client = impl_.get();
      t->method = request.method;
      t->url = url;
      t->url_host = parts->host;
      t->body = last_hop ? std::move(request.body) : request.body;
      t->request_headers = last_hop ? std::move(request.headers) : request.headers;
      t->timeout = request.timeout;
      t->insecure_skip_verify = request.insecure_skip_verify;
      t->via_proxy = !proxy.empty();
      t->dial_host = parts->host;
      if (t->via_proxy) {
        if (auto proxy_parts = SplitUrl(proxy)) t->dial_host = proxy_parts->host;
      }
      t->proxy = std::move(proxy);
      t->max_pieces = std::max<size_t>(1, impl.options.max_buffered_pieces);
      t->idle_timeout = request.idle_timeout;

      stream = std::unique_ptr<ResponseStream>(new ResponseStream());
      stream->channel_ = std::make_unique<Channel>();
      stream->transfer_ = t;
      stream->client_ = impl_;
      stream->url_ = url;
      impl_->Post(ClientCore::Op::kAdd, t);

      Channel& channel = *stream->channel_;
      boost::system::error_code ec;
      if (channel.Empty()) ec = co_await t->Fill(channel);
      if (ec) {
        co_return Fail(fmt::format("{} \"{}\": context canceled", MethodWord(request.method), url),
                       ErrorKind::kCanceled);
      }
      {
        Event& ev = channel.Front();
        if (ev.kind == Event::kDone) {
          stream->done_ = true;
          if (ev.error) co_return std::unexpected(std::move(*ev.error));
          co_return Fail(fmt::format("{} \"{}\": connection closed before the answer",
                                     MethodWord(request.method), url),
                         ErrorKind::kUnavailable);
        }
        t->outstanding.fetch_sub(1);
        stream->status_ = ev.status;
        stream->headers_ = std::move(ev.headers);
        channel.Pop();
      }

      if (!IsRedirect(stream->status_) || last_hop) co_return stream;
      std::string location(stream->headers_.Get("Location"));
      if (location.empty()) co_return stream;
      // Drain the redirect's body (bounded) to learn the resolved target and
      // keep the connection reusable.
      for (size_t drained = 0;;) {
        if (channel.Empty()) ec = co_await t->Fill(channel);
        if (ec) co_return Fail("context canceled", ErrorKind::kCanceled);
        Event& dev = channel.Front();
        if (dev.kind == Event::kDone) {
          stream->done_ = true;
          if (dev.error) co_return std::unexpected(std::move(*dev.error));
          next_url = std::move(dev.redirect_url);
          channel.Pop();
          break;
        }
        t->outstanding.fetch_sub(1);
        if (t->paused.exchange(false)) impl_->Post(ClientCore::Op::kUnpause, t);
        drained += dev.data.size();
        channel.Pop();
        if (drained > (1u << 20)) break;  // the destructor cancels the rest
      }
      if (next_url.empty()) {
        co_return Fail(fmt::format("{} \"{}\": failed to follow redirect to \"{}\"",
                                   MethodWord(request.method), url, location));
      }
    }
    const int status = stream->status_;
    if ((status == 301 || status == 302 || status == 303) && request.method != "HEAD" &&
        request.method != "GET") {
      request.method = "GET";
      request.body.clear();
      request.headers.Del("Content-Type");
    }
    if (auto next = SplitUrl(next_url); next && !SameOrSubdomain(original_host, next->host)) {
      for (std::string_view h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
        request.headers.Del(h);
      }
    }
    url = std::move(next_url);
  }
}

asio::awaitable<Result<ClientResponse>> Client::Do(ClientRequest request) {
  auto opened = co_await Open(std::move(request));
  if (!opened) co_return std::unexpected(opened.error());
  ResponseStream& s = **opened;
  ClientResponse out;
  out.status = s.status();
  out.url = s.url();
  auto body = co_await s.ReadAll();
  if (!body) co_return std::unexpected(body.error());
  out.headers = s.headers();
  out.body = std::move(*body);
  co_return out;
}

struct Client::BlockingLoop {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::thread thread{[this] { ioc.run(); }};
  ~BlockingLoop() {
    work.reset();
    ioc.stop();
    thread.join();
  }
};

Result<ClientResponse> Client::DoBlocking(ClientRequest request) {
  std::call_once(blocking_once_, [this] { blocking_ = std::make_unique<BlockingLoop>(); });
  std::promise<Result<ClientResponse>> promise;
  std::future<Result<ClientResponse>> answer = promise.get_future();
  asio::co_spawn(blocking_->ioc, Do(std::move(request)),
                 [&promise](std::exception_ptr e, Result<ClientResponse> r) {
                   if (!e) {
                     promise.set_value(std::move(r));
                     return;
                   }
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     promise.set_value(Fail(std::string("request failed: ") + ex.what()));
                   }
                 });
  return answer.get();
}

}  // namespace pontrel::platform::http
