#include "quillet/vectorstores/redisvector/redis_client.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <cstdio>
#include <mutex>

#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "platform/async/run_blocking.h"
#include "platform/text/strconv.h"
#include "quillet/vectorstores/store_util.h"

namespace pontrel::quillet::vectorstores::redisvector {
namespace {

namespace json = boost::json;

struct ReplyDeleter {
  void operator()(redisReply* r) const {
    if (r) freeReplyObject(r);
  }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

struct Endpoint {
  std::string host;
  int port = 6379;
  std::string user, password;
  int db = 0;
};

Result<Endpoint> ParseURL(const std::string& url) {
  if (url.rfind("rediss://", 0) == 0) {
    return Fail("rediss URLs are not supported: this Redis client library has no TLS");
  }
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Fail("invalid redis URL: " + parsed.error().message());
  if (parsed->scheme() != "redis") {
    return Fail("invalid redis URL scheme: " + std::string(parsed->scheme()));
  }
  Endpoint e;
  e.host = parsed->host();
  if (e.host.empty()) e.host = "localhost";
  if (parsed->has_port()) {
    auto port = platform::text::Atoi(parsed->port());
    if (!port || *port <= 0 || *port > 65535) return Fail("invalid redis URL port: " + std::string(parsed->port()));
    e.port = static_cast<int>(*port);
  }
  if (parsed->has_userinfo()) {
    e.user = parsed->user();
    e.password = parsed->password();
  }
  std::string path = parsed->path();
  if (path.size() > 1) {
    auto db = platform::text::Atoi(path.substr(1));
    if (!db || *db < 0) return Fail("invalid redis URL database number: " + path.substr(1));
    e.db = static_cast<int>(*db);
  }
  return e;
}

void Warn(std::string_view msg, std::string_view attrs) {
  std::fprintf(stderr, "level=WARN msg=%s %.*s\n", platform::text::Quote(msg).c_str(),
               static_cast<int>(attrs.size()), attrs.data());
}

Error ReplyError(const redisReply* r) { return Error(std::string(r->str, r->len)); }

std::string Str(const redisReply* r) {
  if (r == nullptr) return {};
  if (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS || r->type == REDIS_REPLY_ERROR) {
    return std::string(r->str, r->len);
  }
  if (r->type == REDIS_REPLY_INTEGER) return std::to_string(r->integer);
  return {};
}

// One connection, one command at a time.
class Conn {
 public:
  explicit Conn(redisContext* c) : c_(c) {}
  ~Conn() { Close(); }

  void Close() {
    std::lock_guard lock(mu_);
    if (c_) redisFree(c_);
    c_ = nullptr;
  }

  // Runs `fn` on the connection under the call's limits; the error of a
  // deadline or stop replaces the socket error they cause.
  template <class F>
  auto With(const Context& ctx, F fn) -> Result<std::invoke_result_t<F, redisContext*>> {
    std::lock_guard lock(mu_);
    if (c_ == nullptr) return Fail("redis: client is closed");
    if (c_->err) return Fail(std::string("redis: ") + c_->errstr);
    auto left = ctx.Remaining();
    if (!left) return Fail(left.error());
    timeval tv{0, 0};
    if (*left) {
      tv.tv_sec = (*left)->count() / 1000;
      tv.tv_usec = static_cast<suseconds_t>(((*left)->count() % 1000) * 1000);
    }
    redisSetTimeout(c_, tv);
    const int fd = c_->fd;
    std::stop_callback on_stop(ctx.stop, [fd] { ::shutdown(fd, SHUT_RDWR); });
    auto out = fn(c_);
    if (c_->err) {
      if (Status s = ctx.Err(); !s) return Fail(s.error());
      return Fail(std::string("redis: ") + c_->errstr);
    }
    return out;
  }

 private:
  std::mutex mu_;
  redisContext* c_;  // guarded by mu_
};

std::vector<const char*> Argv(const Args& args, std::vector<size_t>& lens) {
  std::vector<const char*> argv;
  lens.clear();
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  return argv;
}

ReplyPtr Command(redisContext* c, const Args& args) {
  std::vector<size_t> lens;
  auto argv = Argv(args, lens);
  return ReplyPtr(static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
}

class HiredisClient final : public RedisClient {
 public:
  explicit HiredisClient(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  ~HiredisClient() override { conn_->Close(); }

  // Sends one command; the reply's error is the result's error.
  boost::asio::awaitable<Result<ReplyPtr>> Run(const Context& ctx, Args args) {
    auto conn = conn_;
    Context copy = ctx;
    // The job is a named local: GCC 12 mishandles a lambda with init
    // captures made inside a co_await expression.
    auto job = [conn, copy, args = std::move(args)]() -> Result<ReplyPtr> {
      auto reply = conn->With(copy, [&](redisContext* c) { return Command(c, args); });
      if (!reply) return Fail(reply.error());
      if (!*reply) return Fail("redis: no reply");
      if ((*reply)->type == REDIS_REPLY_ERROR) return Fail(ReplyError(reply->get()));
      return std::move(*reply);
    };
    co_return co_await platform::async::RunBlocking(std::move(job));
  }

  boost::asio::awaitable<Result<std::string>> AddDocWithHash(Context ctx, std::string prefix,
                                                             schema::Document doc) override {
    std::string key;
    Args args = HashCommand(prefix, doc, &key);
    auto reply = co_await Run(ctx, std::move(args));
    if (!reply) co_return Fail(reply.error());
    co_return key;
  }

  boost::asio::awaitable<AddDocsResult> AddDocsWithHash(Context ctx, std::string prefix,
                                                        std::vector<schema::Document> docs) override {
    AddDocsResult result;
    std::vector<Args> commands;
    for (const auto& d : docs) {
      std::string key;
      commands.push_back(HashCommand(prefix, d, &key));
      result.keys.push_back(std::move(key));
    }
    auto conn = conn_;
    Context copy = ctx;
    auto job = [conn, copy, commands = std::move(commands)]() -> Result<std::vector<std::string>> {
          return conn->With(copy, [&](redisContext* c) {
            std::vector<std::string> errors;
            std::vector<size_t> lens;
            // All commands first, then all replies: one round trip.
            for (const auto& args : commands) {
              auto argv = Argv(args, lens);
              redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data());
            }
            for (size_t i = 0; i < commands.size(); ++i) {
              void* raw = nullptr;
              if (redisGetReply(c, &raw) != REDIS_OK) {
                errors.push_back(std::string("redis: ") + c->errstr);
                break;
              }
              ReplyPtr r(static_cast<redisReply*>(raw));
              if (r->type == REDIS_REPLY_ERROR) errors.push_back(Str(r.get()));
            }
            return errors;
          });
        };
    auto replies = co_await platform::async::RunBlocking(std::move(job));
    if (!replies) {
      result.error = Fail(replies.error());
    } else if (!replies->empty()) {
      std::string joined;
      for (size_t i = 0; i < replies->size(); ++i) joined += (i ? "\n" : "") + (*replies)[i];
      result.error = Fail(joined);
    }
    co_return result;
  }

  boost::asio::awaitable<bool> CheckIndexExists(Context ctx, std::string index) override {
    if (index.empty()) co_return false;
    Args args{"FT.INFO", index};
    auto reply = co_await Run(ctx, std::move(args));
    co_return reply.has_value();
  }

  boost::asio::awaitable<Status> CreateIndexIfNotExists(Context ctx, std::string index,
                                                        IndexSchema schema) override {
    if (index.empty()) co_return Fail(std::string(kErrEmptyIndexName));
    if (co_await CheckIndexExists(ctx, index)) co_return Status();
    RedisIndex ri{.name = index, .prefix = {"doc:" + index}, .indexType = "HASH", .schema = std::move(schema)};
    auto args = ri.AsCommand();
    if (!args) co_return Fail(args.error());
    auto reply = co_await Run(ctx, std::move(*args));
    if (!reply) co_return Fail(reply.error());
    co_return Status();
  }

  boost::asio::awaitable<Status> DropIndex(Context ctx, std::string index, bool delete_documents) override {
    Args args{"FT.DROPINDEX", index};
    if (delete_documents) args.push_back("DD");
    auto reply = co_await Run(ctx, std::move(args));
    if (!reply) co_return Fail(reply.error());
    co_return Status();
  }

  boost::asio::awaitable<Result<SearchResult>> Search(Context ctx, IndexVectorSearch search) override {
    auto reply = co_await Run(ctx, search.AsCommand());
    if (!reply) co_return Fail(reply.error());
    const redisReply* r = reply->get();
    if (r->type != REDIS_REPLY_ARRAY || r->elements == 0 || r->element[0]->type != REDIS_REPLY_INTEGER) {
      co_return Fail("redis: unexpected FT.SEARCH reply");
    }
    SearchResult out;
    out.total = r->element[0]->integer;
    for (size_t i = 1; i < r->elements; i += 2) {
      const std::string key = Str(r->element[i]);
      const redisReply* fields = i + 1 < r->elements ? r->element[i + 1] : nullptr;
      schema::Document doc;
      if (fields != nullptr && fields->type == REDIS_REPLY_ARRAY) {
        for (size_t f = 0; f + 1 < fields->elements; f += 2) {
          const std::string name = Str(fields->element[f]);
          std::string value = Str(fields->element[f + 1]);
          if (name == "content") {
            doc.PageContent = std::move(value);
          } else if (name == "distance") {
            auto d = platform::text::ParseFloat(value, 32);
            doc.Score = d ? static_cast<float>(*d) : 0.0f;
          } else if (name != "content_vector") {
            doc.Metadata[name] = value;
          }
        }
      }
      if (!doc.Metadata.contains("id")) doc.Metadata["id"] = key;
      out.documents.push_back(std::move(doc));
    }
    co_return out;
  }

  void Close() override { conn_->Close(); }

 private:
  std::shared_ptr<Conn> conn_;
};

}  // namespace

Args HashCommand(const std::string& prefix, const schema::Document& doc, std::string* key) {
  const json::object& meta = doc.Metadata;
  std::string id;
  if (auto it = meta.find("ids"); it != meta.end()) {
    id = DefaultText(it->value());
  } else if (auto it2 = meta.find("keys"); it2 != meta.end()) {
    id = DefaultText(it2->value());
  } else {
    id = NewUUID();
  }
  *key = prefix + ":" + id;
  Args args{"Hmset", *key};
  for (const auto& kv : meta) {
    if (kv.key() == "content_vector") {
      const json::value& v = kv.value();
      bool numbers = v.is_array();
      if (numbers) {
        for (const auto& e : v.get_array()) numbers = numbers && e.is_number();
      }
      if (!numbers) {
        Warn("the type of content vector filed is invalid",
             "type=" + std::string(v.is_array() ? "array" : v.is_object() ? "object" : v.is_string() ? "string" : "other"));
        continue;
      }
      std::vector<float> vec;
      for (const auto& e : v.get_array()) vec.push_back(static_cast<float>(e.to_number<double>()));
      args.push_back("content_vector");
      args.push_back(PackFloat32(vec));
      continue;
    }
    args.push_back(std::string(kv.key()));
    args.push_back(DefaultText(kv.value()));
  }
  return args;
}

boost::asio::awaitable<Result<std::unique_ptr<RedisClient>>> NewRedisClient(Context ctx, std::string url) {
  auto endpoint = ParseURL(url);
  if (!endpoint) co_return Fail(endpoint.error());
  auto job = [e = *endpoint, ctx]() -> Result<std::shared_ptr<Conn>> {
    auto left = ctx.Remaining();
    if (!left) return Fail(left.error());
    redisContext* c = nullptr;
    if (*left) {
      timeval tv{(*left)->count() / 1000, static_cast<suseconds_t>(((*left)->count() % 1000) * 1000)};
      c = redisConnectWithTimeout(e.host.c_str(), e.port, tv);
    } else {
      c = redisConnect(e.host.c_str(), e.port);
    }
    if (c == nullptr) return Fail("redis: cannot allocate a connection");
    if (c->err) {
      std::string text = std::string("redis: ") + c->errstr;
      redisFree(c);
      return Fail(text);
    }
    auto conn = std::make_shared<Conn>(c);
    auto check = [&](const Args& args) -> Status {
      auto reply = conn->With(ctx, [&](redisContext* rc) { return Command(rc, args); });
      if (!reply) return Fail(reply.error());
      if (!*reply) return Fail("redis: no reply");
      if ((*reply)->type == REDIS_REPLY_ERROR) return Fail(ReplyError(reply->get()));
      return {};
    };
    if (!e.password.empty()) {
      Args auth{"AUTH"};
      if (!e.user.empty()) auth.push_back(e.user);
      auth.push_back(e.password);
      if (Status s = check(auth); !s) return Fail(s.error());
    }
    if (e.db != 0) {
      if (Status s = check({"SELECT", std::to_string(e.db)}); !s) return Fail(s.error());
    }
    if (Status s = check({"PING"}); !s) return Fail(s.error());
    return conn;
  };
  auto conn = co_await platform::async::RunBlocking(std::move(job));
  if (!conn) co_return Fail(conn.error());
  co_return std::unique_ptr<RedisClient>(new HiredisClient(std::move(*conn)));
}

}  // namespace pontrel::quillet::vectorstores::redisvector
