/*
 * Turns a plugin list document into entries and picks the loader that supplies them. The file
 * loader reads the whole file, parses it as JSON or YAML by its suffix, and only then expands
 * environment references in the parsed values. Its watch tasks compare modification times and run
 * that same load again after a change, then hand the list to the callbacks. The callbacks, the
 * last time stamp and the tasks are shared under one mutex, which is not held while a file is
 * loaded or a callback runs.
 */
#include "internal/config/plugin_config_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "internal/config/config.h"
#include "logger/logger.h"
#include "platform/json/reader.h"
#include "platform/text/strconv.h"
#include "platform/text/strings.h"

namespace pontrel::internal::config {
namespace {

namespace json = boost::json;
namespace text = pontrel::platform::text;
using pontrel::config::EnvLookup;

// The whole plugin list document; "version" is read and not used.
struct PluginListDocument {
  std::string version;
  DataCollectionPluginList data_collection_plugins;
};
// Code that walks the type through Boost.Describe sees only the members listed here, so a new
// field has to be added to this list as well.
BOOST_DESCRIBE_STRUCT(PluginListDocument, (), (version, data_collection_plugins))

// ---- YAML ---------------------------------------------------------------

bool IsQuotedOrString(const YAML::Node& n) {
  // yaml-cpp tags a quoted scalar "!" and a plain one "?". Quoted text must never be resolved to
  // another type: "10" in quotes stays a string, while a plain 10 becomes a number.
  return n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str";
}

// Covers both a node the parser already marked as null and a plain scalar spelled as one. A quoted
// "null" or "" is text, not null.
bool IsYAMLNull(const YAML::Node& n) {
  if (n.IsNull()) return true;
  if (!n.IsScalar() || IsQuotedOrString(n)) return false;
  const std::string& s = n.Scalar();
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Accepts just these six spellings. A plain `yes` is therefore a string inside "config" and an
// error for a field that needs a bool.
std::optional<bool> YAMLBool(const YAML::Node& n) {
  if (!n.IsScalar() || IsQuotedOrString(n)) return std::nullopt;
  const std::string& s = n.Scalar();
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Reads a plain scalar as an integer in base 10, 16 ("0x") or 8 ("0o"). For "-0x1F" the sign is
// taken off, the prefix sets base 16, and "-1F" is parsed, giving -31. A leading "0" alone does
// not change the base.
std::optional<int64_t> YAMLInt(const YAML::Node& n) {
  if (!n.IsScalar() || IsQuotedOrString(n)) return std::nullopt;
  std::string_view s = n.Scalar();
  bool negative = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
  }
  // A lone sign or a bare "0x" leaves no digits and is not a number.
  if (digits.empty()) return std::nullopt;
  // The sign goes back on before parsing instead of negating afterwards, because the magnitude of
  // the smallest int64_t does not fit in an int64_t.
  std::string joined = negative ? "-" : "";
  joined += digits;
  Result<int64_t> v = text::ParseInt(joined, base, 64);
  // Text that ParseInt refuses is no error here: YAMLToJSON goes on to try it as a float and then
  // keeps it as a string.
  if (!v) return std::nullopt;
  return *v;
}

// Reads the YAML spellings of infinity and not-a-number first, since the character check further
// down would turn them away.
std::optional<double> YAMLFloat(const YAML::Node& n) {
  if (!n.IsScalar() || IsQuotedOrString(n)) return std::nullopt;
  const std::string& s = n.Scalar();
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    return std::numeric_limits<double>::infinity();
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // Plain decimal forms only: "inf" or hexadecimal text stays a string.
  bool digit = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '.' && c != '-' && c != '+' && c != 'e' && c != 'E') {
      return std::nullopt;
    }
  }
  // Stops texts such as "-", "." or "e" that use only permitted characters but hold no digit. A
  // text like "1.2.3" does pass, so the parse below has the last word.
  if (!digit) return std::nullopt;
  Result<double> v = text::ParseFloat(s, 64);
  if (!v) return std::nullopt;
  return *v;
}

// A YAML node as the JSON value a generic decoder would give: plain scalars
// resolve to null, bool, integer or float where they read as one.
Result<json::value> YAMLToJSON(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return json::value(nullptr);
    case YAML::NodeType::Scalar: {
      // The order of these tests decides the type. Quoted text leaves first. Integer comes before
      // float because "10" would read as either, and must stay 10 rather than become a double.
      // "30s" fails every test and remains a string.
      if (IsQuotedOrString(n)) return json::value(n.Scalar());
      if (IsYAMLNull(n)) return json::value(nullptr);
      if (auto b = YAMLBool(n)) return json::value(*b);
      if (auto i = YAMLInt(n)) return json::value(*i);
      if (auto f = YAMLFloat(n)) return json::value(*f);
      return json::value(n.Scalar());
    }
    case YAML::NodeType::Sequence: {
      json::array arr;
      for (const YAML::Node& item : n) {
        Result<json::value> v = YAMLToJSON(item);
        if (!v) return v;
        arr.push_back(std::move(*v));
      }
      return json::value(std::move(arr));
    }
    case YAML::NodeType::Map: {
      json::object obj;
      for (const auto& kv : n) {
        // A JSON object needs text keys, so a sequence or mapping used as a key fails the whole
        // conversion.
        if (!kv.first.IsScalar()) return Fail("mapping keys must be scalars");
        Result<json::value> v = YAMLToJSON(kv.second);
        if (!v) return v;
        // The key's text is used as written, so the key 1 becomes "1". Assigning through the index
        // means a repeated key ends up with its last value.
        obj[kv.first.Scalar()] = std::move(*v);
      }
      return json::value(std::move(obj));
    }
  }
  // Each node type returns inside the switch; this only gives the function a result for a value
  // outside the enumeration.
  return json::value(nullptr);
}

Error YAMLWrong(const YAML::Node& n, std::string_view field, std::string_view want) {
  std::string what = n.IsScalar() ? fmt::format("`{}`", n.Scalar())
                     : n.IsSequence() ? std::string("a sequence")
                                      : std::string("a mapping");
  return Error(fmt::format("line {}: cannot unmarshal {} into field {} of type {}",
                           n.Mark().line + 1, what, field, want),
               ErrorKind::kInvalidArgument);
}

// Checks only that the node is a scalar and takes its text unresolved, so `name: 10` gives "10"
// and `name: true` gives "true".
Result<std::string> YAMLString(const YAML::Node& n, std::string_view field) {
  if (!n.IsScalar()) return std::unexpected(YAMLWrong(n, field, "string"));
  return n.Scalar();
}

// Fills `out` from one list item. Unknown keys are passed over, and a null value counts as absent,
// so `priority: ~` keeps the default 0. A null item succeeds without touching `out`, and the
// caller still adds that default entry to the list.
Status DecodeYAMLEntry(const YAML::Node& n, DataCollectionPluginConfig& out) {
  if (IsYAMLNull(n)) return {};
  if (!n.IsMap()) return std::unexpected(YAMLWrong(n, "data_collection_plugins", "mapping"));
  for (const auto& kv : n) {
    // Such a key cannot match a known name and is skipped like any unknown one. Inside "config"
    // the same key is an error, because there every key has to be carried over.
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    const YAML::Node& v = kv.second;
    if (IsYAMLNull(v) && key != "name" && key != "path") continue;
    if (key == "name" || key == "path") {
      if (IsYAMLNull(v)) continue;
      Result<std::string> s = YAMLString(v, key);
      if (!s) return std::unexpected(s.error());
      (key == "name" ? out.name : out.path) = std::move(*s);
    } else if (key == "enabled" || key == "replace_database") {
      std::optional<bool> b = YAMLBool(v);
      if (!b) return std::unexpected(YAMLWrong(v, key, "bool"));
      (key == "enabled" ? out.enabled : out.replace_database) = *b;
    } else if (key == "priority") {
      std::optional<int64_t> i = YAMLInt(v);
      if (!i) return std::unexpected(YAMLWrong(v, key, "integer"));
      out.priority = *i;
    } else if (key == "hook_types") {
      if (!v.IsSequence()) return std::unexpected(YAMLWrong(v, key, "list of strings"));
      // A repeated "hook_types" key replaces the earlier list instead of adding to it.
      out.hook_types.clear();
      for (const YAML::Node& item : v) {
        Result<std::string> s = YAMLString(item, key);
        if (!s) return std::unexpected(s.error());
        out.hook_types.push_back(std::move(*s));
      }
    } else if (key == "config") {
      if (!v.IsMap()) return std::unexpected(YAMLWrong(v, key, "mapping"));
      Result<json::value> obj = YAMLToJSON(v);
      if (!obj) return std::unexpected(obj.error());
      // get_object requires the value to be an object. The IsMap check above ensures that, as
      // YAMLToJSON turns a mapping into an object whenever it succeeds.
      out.config = std::move(obj->get_object());
    }
  }
  return {};
}

// ---- environment references -----------------------------------------------

bool IsNameChar(char c) {
  // Digits count even in first place, so "$5" is a reference to a variable named "5".
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Declared ahead because objects and arrays expand each other's contents.
void ExpandInArray(json::array& arr, const EnvLookup& env);

// Changes values only, never keys, so the object's layout stays as it is during the loop. The
// expanded text is built completely before it replaces the string it was read from.
void ExpandInObject(json::object& obj, const EnvLookup& env) {
  for (auto& kv : obj) {
    json::value& v = kv.value();
    if (v.is_string()) {
      v = json::value(ExpandEnvReferences(v.get_string(), env));
    } else if (v.is_object()) {
      ExpandInObject(v.get_object(), env);
    } else if (v.is_array()) {
      ExpandInArray(v.get_array(), env);
    }
  }
}

// Texts and objects of a list are expanded; a list directly inside a list
// is left as it is.
void ExpandInArray(json::array& arr, const EnvLookup& env) {
  for (json::value& v : arr) {
    if (v.is_string()) {
      v = json::value(ExpandEnvReferences(v.get_string(), env));
    } else if (v.is_object()) {
      ExpandInObject(v.get_object(), env);
    }
  }
}

// ---- loaders --------------------------------------------------------------

enum class ReadOutcome { kRead, kMissing };

// Appends the file's bytes to `out`. A missing file is an outcome of its own, not an error, so the
// caller can treat it as an empty list. After a failed read `out` may hold part of the file and
// must not be used.
Result<ReadOutcome> ReadWholeFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Opening a directory for reading succeeds on Linux, so that case does not end here but fails
    // at the first read.
    if (errno == ENOENT) return ReadOutcome::kMissing;
    return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before any data arrived; the read is simply repeated.
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read's error is saved first.
      const int err = errno;
      ::close(fd);
      return Fail(fmt::format("read {}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ReadOutcome::kRead;
}

// The modification time of `path`, or nullopt when it cannot be examined.
std::optional<std::chrono::nanoseconds> ModificationTime(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so the time is that of the file a link points to.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
}

// Path, lookup and period are const, so a load needs no lock and may run in a caller's thread
// while a watch task does the same. What changes after construction is guarded by mu_.
class FilePluginConfigLoader final : public PluginConfigLoader {
 public:
  FilePluginConfigLoader(std::string path, EnvLookup env, std::chrono::milliseconds poll_interval)
      : path_(std::move(path)), env_(std::move(env)), poll_interval_(poll_interval) {}

  // Stops and joins the watch tasks, which use this loader.
  ~FilePluginConfigLoader() override {
    // All tasks are told to stop before the first is joined, so they wind down together. The join
    // itself happens when tasks_ is destroyed, which comes before mu_ and wake_ because tasks_ is
    // declared last.
    for (std::jthread& task : tasks_) task.request_stop();
    wake_.notify_all();
  }

  Result<DataCollectionPluginList> LoadDataCollectionPlugins(std::stop_token) override {
    if (path_.empty()) return DataCollectionPluginList{};
    std::string content;
    Result<ReadOutcome> read = ReadWholeFile(path_, content);
    if (!read) {
      // The inner message names the path as well, so a directory /d gives "failed to read plugin
      // config file /d: read /d: ..." followed by the system's text.
      return Fail(WrapWithText(
          fmt::format("failed to read plugin config file {}: {}", path_, read.error().message()),
          read.error()));
    }
    if (*read == ReadOutcome::kMissing) return DataCollectionPluginList{};
    // The suffix is compared in lower case, so "a.JSON" is read as JSON; a path with no suffix
    // goes to the YAML parser.
    Result<DataCollectionPluginList> list = text::HasSuffix(text::ToLower(path_), ".json")
                                                ? ParsePluginListJSON(content)
                                                : ParsePluginListYAML(content);
    if (!list) return Fail(Wrap("failed to parse plugin config", list.error()));
    // Expansion runs on the parsed values, not on the raw text, so a variable holding quotes or
    // line breaks cannot change the document's structure. Names and hook types are not expanded.
    for (DataCollectionPluginConfig& entry : *list) {
      entry.path = ExpandEnvReferences(entry.path, env_);
      ExpandInObject(entry.config, env_);
    }
    return list;
  }

  Status Watch(std::stop_token stop, WatchCallback callback) override {
    if (path_.empty()) return {};
    std::lock_guard lock(mu_);
    watchers_.push_back(std::move(callback));
    // Takes the present state as already known, so only later changes are reported. If the file
    // does not exist yet the mark is left alone, and the file's later creation counts as a change.
    if (auto mtime = ModificationTime(path_)) last_modified_ = *mtime;
    // The new task's first step is to take mu_, so it cannot begin polling until this call has
    // released the lock.
    tasks_.emplace_back([this, caller = std::move(stop)](std::stop_token own) { WatchFile(caller, own); });
    return {};
  }

  Status Close() override {
    std::lock_guard lock(mu_);
    // Polling goes on until a stop is requested, but later changes find nobody to notify. A task
    // that has already copied the callbacks still calls them.
    watchers_.clear();
    return {};
  }

 private:
  // Polls the file until either the caller's or the loader's stop. A change
  // is taken once: a load that fails is dropped and not retried until the
  // file changes again.
  void WatchFile(std::stop_token caller, std::stop_token own) {
    // The wait below accepts a single stop token, so the caller's and the loader's are joined into
    // this one. It is declared before the two stop callbacks because they refer to it and must be
    // destroyed first.
    std::stop_source stop;
    std::stop_callback on_caller(caller, [&] { stop.request_stop(); wake_.notify_all(); });
    std::stop_callback on_own(own, [&] { stop.request_stop(); wake_.notify_all(); });
    for (;;) {
      {
        std::unique_lock lock(mu_);
        // The predicate is always false, so only the timeout or a stop ends the wait; a spurious
        // wake-up does not shorten the period. mu_ is released while waiting.
        wake_.wait_for(lock, stop.get_token(), poll_interval_, [] { return false; });
      }
      if (stop.stop_requested()) return;
      std::optional<std::chrono::nanoseconds> mtime = ModificationTime(path_);
      // A file that has gone missing is not reported as an empty list; the callbacks keep what
      // they last received.
      if (!mtime) continue;
      {
        std::lock_guard lock(mu_);
        // Comparing and updating under one lock lets a single task take each change. With the mark
        // at 100 s and the file at 110 s, the first task sets 110 and goes on, and the next finds
        // 110 <= 110 and skips. A file replaced by one with an older time is not seen as changed.
        if (*mtime <= last_modified_) continue;
        last_modified_ = *mtime;
      }
      Result<DataCollectionPluginList> list = LoadDataCollectionPlugins({});
      if (!list) continue;
      std::vector<WatchCallback> watchers;
      {
        std::lock_guard lock(mu_);
        // Works on a copy so that no callback runs with mu_ held; one that calls Watch or Close
        // would otherwise deadlock. The list holds the callbacks of all Watch calls, not just the
        // one that started this task.
        watchers = watchers_;
      }
      for (const WatchCallback& notify : watchers) notify(*list);
    }
  }

  const std::string path_;
  const EnvLookup env_;
  const std::chrono::milliseconds poll_interval_;

  std::mutex mu_;
  // The _any variant is needed because std::condition_variable has no wait that takes a stop
  // token.
  std::condition_variable_any wake_;
  std::vector<WatchCallback> watchers_;          // guarded by mu_
  std::chrono::nanoseconds last_modified_{0};    // guarded by mu_
  std::vector<std::jthread> tasks_;              // guarded by mu_; last member, joined first
};

// Stands in when no source is configured, so callers can use a loader without testing for a null
// pointer.
class EmptyPluginConfigLoader final : public PluginConfigLoader {
 public:
  Result<DataCollectionPluginList> LoadDataCollectionPlugins(std::stop_token) override {
    return DataCollectionPluginList{};
  }
  Status Watch(std::stop_token, WatchCallback) override { return {}; }
  Status Close() override { return {}; }
};

}  // namespace

// Goes through the text once from left to right. Inserted values are not scanned again, so a value
// that itself contains "$X" comes out unchanged.
std::string ExpandEnvReferences(std::string_view s, const EnvLookup& env) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    // Testing for the last position here also makes the access to s[i + 1] below valid.
    if (c != '$' || i + 1 >= s.size()) {
      out += c;
      ++i;
      continue;
    }
    if (s[i + 1] == '{') {
      // The first "}" closes the reference, with no nesting: "${A${B}}" looks up the name "A${B"
      // and leaves the final "}" in the text.
      const size_t close = s.find('}', i + 2);
      if (close == std::string_view::npos) {
        i += 2;  // "${" without an end: drop those two, keep the rest
        continue;
      }
      // For "${HOST}_suffix" with i = 0, close is 6 and the name is the 4 characters from index 2.
      // Scanning resumes at 7, on the "_".
      const std::string_view name = s.substr(i + 2, close - i - 2);
      if (!name.empty()) {
        if (auto v = env(name)) out += *v;
      }
      i = close + 1;
      continue;
    }
    size_t end = i + 1;
    while (end < s.size() && IsNameChar(s[end])) ++end;
    if (end == i + 1) {
      // Only this "$" is copied, so the next character gets its own turn: in "$$HOST" the second
      // "$" starts a reference.
      out += c;  // "$" before something that is no name
      ++i;
      continue;
    }
    if (auto v = env(s.substr(i + 1, end - i - 1))) out += *v;
    i = end;
  }
  return out;
}

Result<DataCollectionPluginList> ParsePluginListJSON(std::string_view content) {
  Result<PluginListDocument> doc = platform::json::FromJson<PluginListDocument>(content);
  if (!doc) return std::unexpected(doc.error());
  // A member of a local object is not moved implicitly on return; without std::move the list would
  // be copied.
  return std::move(doc->data_collection_plugins);
}

Result<DataCollectionPluginList> ParsePluginListYAML(std::string_view content) {
  YAML::Node doc;
  try {
    // YAML::Load needs a std::string or a terminated C string, and a string_view promises no
    // terminator, hence the copy.
    doc = YAML::Load(std::string(content));
  } catch (const YAML::Exception& e) {
    return Fail(e.what(), ErrorKind::kInvalidArgument);
  }
  DataCollectionPluginList list;
  if (IsYAMLNull(doc)) return list;
  if (!doc.IsMap()) return Fail(YAMLWrong(doc, "document", "mapping"));
  // yaml-cpp can also throw while nodes are being accessed, so the walk needs a guard of its own
  // to report such errors as a Result.
  try {
    const YAML::Node plugins = doc["data_collection_plugins"];
    // An absent key and a null one both mean no plugins; any other value that is no sequence is an
    // error.
    if (!plugins || IsYAMLNull(plugins)) return list;
    if (!plugins.IsSequence()) {
      return Fail(YAMLWrong(plugins, "data_collection_plugins", "list"));
    }
    for (const YAML::Node& item : plugins) {
      DataCollectionPluginConfig entry;
      // The first bad entry discards those already decoded, so a caller never gets part of a list.
      if (Status st = DecodeYAMLEntry(item, entry); !st) return std::unexpected(st.error());
      list.push_back(std::move(entry));
    }
  } catch (const YAML::Exception& e) {
    return Fail(e.what(), ErrorKind::kInvalidArgument);
  }
  return list;
}

std::shared_ptr<PluginConfigLoader> NewFilePluginConfigLoader(std::string path, EnvLookup env,
                                                              std::chrono::milliseconds poll_interval) {
  return std::make_shared<FilePluginConfigLoader>(std::move(path), std::move(env), poll_interval);
}

std::shared_ptr<PluginConfigLoader> NewEmptyPluginConfigLoader() {
  return std::make_shared<EmptyPluginConfigLoader>();
}

// The service URL wins when both it and a file path are set. Only the URL or path is written to
// the log, not the token.
std::shared_ptr<PluginConfigLoader> NewPluginConfigLoader(const Config& config) {
  const PluginConfig& p = config.Plugins;
  if (!p.ConfigServiceURL.empty()) {
    logger::Debug().Str("url", p.ConfigServiceURL).Msg("Creating HTTP plugin config loader");
    HTTPPluginConfigLoaderOptions options;
    options.auth_token = p.ConfigServiceToken;
    // duration_cast truncates towards zero, so a period under one millisecond becomes 0, which the
    // options take to mean the default of 30 s.
    options.poll_interval = std::chrono::duration_cast<std::chrono::milliseconds>(p.ConfigPollInterval);
    return NewHTTPPluginConfigLoader(p.ConfigServiceURL, std::move(options));
  }
  if (!p.ConfigPath.empty()) {
    logger::Debug().Str("path", p.ConfigPath).Msg("Creating file-based plugin config loader");
    // The configured poll interval is not passed on here; the file loader uses its defaults, the
    // process environment and 5 s.
    return NewFilePluginConfigLoader(p.ConfigPath);
  }
  logger::Debug("No plugin configuration specified - using empty loader");
  return NewEmptyPluginConfigLoader();
}

}  // namespace pontrel::internal::config
