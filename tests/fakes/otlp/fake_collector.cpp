/*
 * Runs a gRPC server on loopback that takes trace exports as raw bytes and decodes them by
 * reflection, with message types built at run time from .proto files on disk. The files come from
 * an npm install guarded by a file lock, and the server's state loads them when it is constructed.
 * Each call gets its own reactor, which reads one request, has it decoded and recorded, then
 * answers it or parks itself while the collector is stalled. Recorded spans, error texts and
 * parked calls share one mutex, and a condition variable wakes tests that wait for spans.
 */
#include "tests/fakes/otlp/fake_collector.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <google/protobuf/compiler/importer.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

namespace pontrel::tests::fakes {
namespace {

namespace fs = std::filesystem;
namespace pb = google::protobuf;

constexpr char kExportMethod[] = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";
constexpr char kServiceFile[] = "opentelemetry/proto/collector/trace/v1/trace_service.proto";
constexpr char kRequestType[] = "opentelemetry.proto.collector.trace.v1.ExportTraceServiceRequest";

// A file that cannot be opened reads as an empty string, so a missing install stamp simply differs
// from a non-empty lock file.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns the first executable match in PATH order, or an empty string. Run needs this full path
// because execv does no PATH search.
std::string FindInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // With PATH "/a::/b" only /a and /b are tried; the empty entry, which a shell would take as
    // the current directory, is passed over.
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// Runs argv[0], which must be present and a usable path, inside `dir` and waits for it, with both
// output streams going to `log`. Returns the exit code, 127 when the child could not be set up or
// executed, -1 when fork or waitpid failed, and 128 plus the signal number when a signal ended it,
// so signal 9 gives 137.
int Run(const std::vector<std::string>& argv, const fs::path& dir, const fs::path& log) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) ::_exit(127);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int raw = 0;
  if (::waitpid(pid, &raw, 0) < 0) return -1;
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

// Two lower-case digits per byte, so a 16-byte trace id becomes 32 characters and the byte 0xAF
// becomes "af". The loop variable is unsigned because a negative char would shift to a negative
// index.
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

// Collects the importer's complaints as text instead of printing them, so that Record and
// decode_errors can report why the definitions did not load.
class ImportErrors final : public pb::compiler::MultiFileErrorCollector {
 public:
  void AddError(const std::string& file, int line, int, const std::string& message) override {
    text += file + ":" + std::to_string(line) + ": " + message + "\n";
  }
  std::string text;
};

// Field access by the published names; a missing name is a decode error.
const pb::FieldDescriptor* FieldOf(const pb::Message& m, const std::string& name,
                                   std::string& error) {
  const pb::FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(name);
  // The text is appended rather than returned as a failure, so one request can report several
  // missing names. Callers must still check for null before using the field.
  if (f == nullptr) error += m.GetDescriptor()->full_name() + " has no field " + name + "\n";
  return f;
}

// Unknown fields anywhere below `m`: numbers the published definition
// does not have.
void FindUnknown(const pb::Message& m, std::string& error) {
  const pb::Reflection* r = m.GetReflection();
  if (!r->GetUnknownFields(m).empty()) {
    error += m.GetDescriptor()->full_name() + " carries unknown fields\n";
  }
  std::vector<const pb::FieldDescriptor*> fields;
  // ListFields yields only fields that are set, so the recursion follows the data actually
  // received and ends at messages without set submessages.
  r->ListFields(m, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      for (int i = 0; i < r->FieldSize(m, f); ++i) FindUnknown(r->GetRepeatedMessage(m, f, i), error);
    } else {
      FindUnknown(r->GetMessage(m, f), error);
    }
  }
}

// Serves any message that has an "attributes" list of key/value pairs, here both the resource and
// the span. Problems go to `error` and the remaining attributes are still read.
std::map<std::string, OtlpValue> Attributes(const pb::Message& holder, std::string& error) {
  std::map<std::string, OtlpValue> out;
  const pb::FieldDescriptor* attrs = FieldOf(holder, "attributes", error);
  if (attrs == nullptr) return out;
  const pb::Reflection* r = holder.GetReflection();
  for (int i = 0; i < r->FieldSize(holder, attrs); ++i) {
    const pb::Message& kv = r->GetRepeatedMessage(holder, attrs, i);
    const pb::Reflection* kr = kv.GetReflection();
    const pb::FieldDescriptor* key = FieldOf(kv, "key", error);
    const pb::FieldDescriptor* value = FieldOf(kv, "value", error);
    if (key == nullptr || value == nullptr) continue;
    const pb::Message& any = kr->GetMessage(kv, value);
    const pb::Reflection* ar = any.GetReflection();
    const pb::OneofDescriptor* oneof = any.GetDescriptor()->FindOneofByName("value");
    // Null when no member of the oneof is set. An absent value message ends up here too, because
    // reflection then hands back the default instance.
    const pb::FieldDescriptor* set = oneof ? ar->GetOneofFieldDescriptor(any, oneof) : nullptr;
    OtlpValue v;
    if (set == nullptr) {
      error += "attribute " + kr->GetString(kv, key) + " has no value\n";
    } else if (set->name() == "string_value") {
      v = ar->GetString(any, set);
    } else if (set->name() == "bool_value") {
      v = ar->GetBool(any, set);
    } else if (set->name() == "int_value") {
      v = ar->GetInt64(any, set);
    } else if (set->name() == "double_value") {
      v = ar->GetDouble(any, set);
    } else {
      error += "attribute " + kr->GetString(kv, key) + " has a " + set->name() + "\n";
    }
    // An attribute with no value or an unsupported type is still stored, as an empty string, next
    // to its error text. When a key repeats, the last value wins.
    out[kr->GetString(kv, key)] = v;
  }
  return out;
}

}  // namespace

std::string PublishedOtlpProtos(std::string* why) {
  const fs::path source = OTLP_PACKAGE_DIR;
  const fs::path work = OTLP_WORK_DIR;
  const fs::path protos =
      work / "node_modules/@opentelemetry/exporter-trace-otlp-grpc/build/protos";
  // Checked before the work directory is looked at, so without npm the result is empty even if the
  // files were installed earlier.
  const std::string npm = FindInPath("npm");
  if (npm.empty()) {
    *why = "npm is not installed";
    return {};
  }
  std::error_code ec;
  fs::create_directories(work, ec);
  const fs::path lock_path = work / ".install.lock";
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0644);
  // The exclusive lock makes other callers, in this process or another, block here until the
  // install is finished. Each caller opens the file itself, and flock treats separate opens as
  // separate holders.
  if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX) != 0) {
    *why = "cannot lock " + lock_path.string();
    if (lock_fd >= 0) ::close(lock_fd);
    return {};
  }
  const std::string lock_file = ReadFile(source / "package-lock.json");
  const fs::path stamp = work / ".installed-lock";
  bool ok = true;
  // The stamp holds the full text of the lock file last installed, so any change to that file
  // brings a new install. The existence check covers a package tree that was removed while its
  // stamp stayed behind.
  if (!fs::exists(protos / kServiceFile) || ReadFile(stamp) != lock_file) {
    fs::copy_file(source / "package.json", work / "package.json",
                  fs::copy_options::overwrite_existing, ec);
    fs::copy_file(source / "package-lock.json", work / "package-lock.json",
                  fs::copy_options::overwrite_existing, ec);
    // --ignore-scripts: only the package's files are wanted, none of its
    // install scripts run.
    ok = !ec && Run({npm, "ci", "--no-audit", "--no-fund", "--ignore-scripts", "--prefer-offline",
                     "--cache", (work / ".npm-cache").string()},
                    work, work / "npm-install.log") == 0;
    if (ok) {
      // Written only after npm succeeded; a failed or interrupted install leaves no matching new
      // stamp and is tried again by the next caller.
      std::ofstream(stamp, std::ios::binary | std::ios::trunc) << lock_file;
    } else {
      *why = "npm ci failed: " + ReadFile(work / "npm-install.log");
    }
  }
  ::flock(lock_fd, LOCK_UN);
  ::close(lock_fd);
  return ok ? protos.string() : std::string();
}

// The server side of the collector. As a generic service it receives undecoded bytes for whatever
// method is called, so no generated message code stands between the wire and the published
// definition.
struct FakeCollector::Impl : grpc::CallbackGenericService {
  explicit Impl(const std::string& protos_dir) : importer(&tree, &import_errors) {
    // Maps the root of the import paths to the directory, so that the imports inside the .proto
    // files resolve there as well.
    tree.MapPath("", protos_dir);
    // On failure request_type stays null: ok() then turns false, and Record logs the import errors
    // for each request instead of decoding.
    if (importer.Import(kServiceFile) != nullptr) {
      request_type = importer.pool()->FindMessageTypeByName(kRequestType);
    }
  }

  // One Export call: read the request, decode it, answer (or hold the
  // answer while stalled).
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(Impl& owner, bool known) : owner_(owner) {
      if (!known) {
        Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "only trace export"));
        return;
      }
      StartRead(&request_);
    }
    void OnReadDone(bool ok) override {
      if (!ok) {
        FinishOnce(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
        return;
      }
      // gRPC may deliver one message in several slices, which have to be joined before protobuf
      // can parse them as one string.
      std::vector<grpc::Slice> slices;
      std::string bytes;
      if (request_.Dump(&slices).ok()) {
        for (const grpc::Slice& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
      }
      // Recorded before the call is answered or held, so a client that has its reply can rely on
      // the spans being visible, and a stalled call's spans can be seen while it still waits.
      owner_.Record(bytes);
      std::unique_lock lock(owner_.mu);
      // The flag is tested and the call parked under one lock; otherwise Stall(false) could run in
      // between and leave this call held with nobody to release it.
      if (owner_.stalled) {
        owner_.held.push_back(this);
        return;
      }
      lock.unlock();
      Answer();
    }
    void OnCancel() override { FinishOnce(grpc::Status::CANCELLED); }
    void OnDone() override {
      {
        std::lock_guard lock(owner_.mu);
        // Must happen before the delete, since Stall calls Answer through the pointers in `held`.
        std::erase(owner_.held, this);
      }
      delete this;
    }
    // Called from OnReadDone, or from Stall with the owner's mutex held. If a cancellation
    // finished the call first, it does nothing.
    void Answer() {
      {
        std::lock_guard lock(mu_);
        if (finished_) return;
        finished_ = true;
      }
      // Zero bytes are the valid encoding of a protobuf message with no fields set, so the client
      // reads this as an empty export response.
      grpc::Slice empty("");
      response_ = grpc::ByteBuffer(&empty, 1);
      StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
    }

   private:
    // The error and cancellation counterpart of Answer. Both claim finished_ first, because gRPC
    // allows a call to be finished only once and a cancel can race with a release.
    void FinishOnce(grpc::Status status) {
      {
        std::lock_guard lock(mu_);
        if (finished_) return;
        finished_ = true;
      }
      Finish(status);
    }
    Impl& owner_;
    grpc::ByteBuffer request_;
    // A member and not a local, because the buffer must stay alive until the asynchronous write
    // has completed.
    grpc::ByteBuffer response_;
    // Guards finished_ only. It is released before gRPC is called, and the owner's mutex is never
    // taken while it is held.
    std::mutex mu_;
    bool finished_ = false;
  };

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    {
      std::lock_guard lock(mu);
      ++calls;
    }
    // The reactor owns itself and is deleted in its OnDone. Calls to other methods were already
    // counted above.
    return new Reactor(*this, ctx->method() == kExportMethod);
  }

  // Decodes without holding the mutex, then publishes errors and spans together and wakes the
  // waiters. A request may add both: spans that could be read are kept even when some field was
  // wrong. All problems of one request form a single entry.
  void Record(const std::string& bytes) {
    std::string error;
    std::vector<ReceivedSpan> spans;
    if (request_type == nullptr) {
      error = "published protos did not load: " + import_errors.text;
    } else {
      std::unique_ptr<pb::Message> m(factory.GetPrototype(request_type)->New());
      if (!m->ParseFromString(bytes)) {
        error = "request does not parse";
      } else {
        // Parsing accepts unknown field numbers and merely keeps them, so they need this separate
        // pass to be noticed.
        FindUnknown(*m, error);
        Decode(*m, spans, error);
      }
    }
    std::lock_guard lock(mu);
    if (!error.empty()) errors.push_back(error);
    for (ReceivedSpan& s : spans) received.push_back(std::move(s));
    arrived.notify_all();
  }

  // Walks resource_spans, then instrumentation_library_spans, then spans, and flattens them into
  // one entry per span. A missing name at a container level ends the walk, but spans already
  // collected stay in `out`.
  void Decode(const pb::Message& request, std::vector<ReceivedSpan>& out, std::string& error) {
    const pb::Reflection* r = request.GetReflection();
    const pb::FieldDescriptor* resource_spans = FieldOf(request, "resource_spans", error);
    if (resource_spans == nullptr) return;
    for (int i = 0; i < r->FieldSize(request, resource_spans); ++i) {
      const pb::Message& rs = r->GetRepeatedMessage(request, resource_spans, i);
      const pb::Reflection* rsr = rs.GetReflection();
      const pb::FieldDescriptor* resource = FieldOf(rs, "resource", error);
      const pb::FieldDescriptor* libs = FieldOf(rs, "instrumentation_library_spans", error);
      if (resource == nullptr || libs == nullptr) return;
      const auto resource_attributes = Attributes(rsr->GetMessage(rs, resource), error);
      for (int j = 0; j < rsr->FieldSize(rs, libs); ++j) {
        const pb::Message& ls = rsr->GetRepeatedMessage(rs, libs, j);
        const pb::Reflection* lr = ls.GetReflection();
        const pb::FieldDescriptor* lib = FieldOf(ls, "instrumentation_library", error);
        const pb::FieldDescriptor* spans = FieldOf(ls, "spans", error);
        if (lib == nullptr || spans == nullptr) return;
        const pb::Message& library = lr->GetMessage(ls, lib);
        const pb::FieldDescriptor* lib_name = FieldOf(library, "name", error);
        for (int k = 0; k < lr->FieldSize(ls, spans); ++k) {
          const pb::Message& span = lr->GetRepeatedMessage(ls, spans, k);
          const pb::Reflection* sr = span.GetReflection();
          // Reads string and bytes fields alike; the ids are bytes, which is why they go through
          // Hex. A name the definition lacks gives an empty string and an error.
          auto text = [&](const char* name) {
            const pb::FieldDescriptor* f = FieldOf(span, name, error);
            return f ? sr->GetString(span, f) : std::string();
          };
          ReceivedSpan s;
          // Copied into each span, as all spans of the group share one resource and a test looks
          // at spans singly.
          s.resource = resource_attributes;
          if (lib_name != nullptr) s.scope = library.GetReflection()->GetString(library, lib_name);
          s.trace_id = Hex(text("trace_id"));
          s.span_id = Hex(text("span_id"));
          s.parent_span_id = Hex(text("parent_span_id"));
          s.trace_state = text("trace_state");
          s.name = text("name");
          if (const pb::FieldDescriptor* f = FieldOf(span, "kind", error)) {
            s.kind = sr->GetEnumValue(span, f);
          }
          if (const pb::FieldDescriptor* f = FieldOf(span, "start_time_unix_nano", error)) {
            s.start_unix_nano = sr->GetUInt64(span, f);
          }
          if (const pb::FieldDescriptor* f = FieldOf(span, "end_time_unix_nano", error)) {
            s.end_unix_nano = sr->GetUInt64(span, f);
          }
          s.attributes = Attributes(span, error);
          if (const pb::FieldDescriptor* f = FieldOf(span, "status", error)) {
            // When the span carries no status this is the default instance, giving code 0 and an
            // empty message.
            const pb::Message& status = sr->GetMessage(span, f);
            const pb::Reflection* str = status.GetReflection();
            if (const pb::FieldDescriptor* c = FieldOf(status, "code", error)) {
              s.status_code = str->GetEnumValue(status, c);
            }
            if (const pb::FieldDescriptor* m = FieldOf(status, "message", error)) {
              s.status_message = str->GetString(status, m);
            }
          }
          out.push_back(std::move(s));
        }
      }
    }
  }

  pb::compiler::DiskSourceTree tree;
  ImportErrors import_errors;
  pb::compiler::Importer importer;
  // Owned by the importer's pool; null when the import failed.
  const pb::Descriptor* request_type = nullptr;
  // Declared after the importer so that it is destroyed first, while the descriptors its messages
  // are built on still exist.
  pb::DynamicMessageFactory factory;
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  // Recursive: releasing held calls happens under it, and gRPC may end a
  // call (OnDone, which takes it too) on the releasing thread.
  mutable std::recursive_mutex mu;
  // The _any variant is needed because std::condition_variable works only with a plain std::mutex.
  std::condition_variable_any arrived;
  std::vector<ReceivedSpan> received;  // guarded by mu
  std::vector<std::string> errors;     // guarded by mu
  size_t calls = 0;                    // guarded by mu
  bool stalled = false;                // guarded by mu
  // Not owned; each reactor removes itself in OnDone before it is freed.
  std::vector<Reactor*> held;          // guarded by mu
};

FakeCollector::FakeCollector(const std::string& protos_dir)
    : impl_(std::make_unique<Impl>(protos_dir)) {
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free port, and BuildAndStart writes the chosen one to
  // impl_->port.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &impl_->port);
  builder.RegisterCallbackGenericService(impl_.get());
  impl_->server = builder.BuildAndStart();
}

FakeCollector::~FakeCollector() {
  // Held calls are released first; otherwise Shutdown would wait out its two seconds for them
  // before cancelling them.
  Stall(false);
  if (impl_->server) impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

bool FakeCollector::ok() const {
  // Construction does not throw for a failed start or import, so tests ask here before they use
  // the endpoint.
  return impl_->server != nullptr && impl_->port > 0 && impl_->request_type != nullptr;
}

std::string FakeCollector::endpoint() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::vector<ReceivedSpan> FakeCollector::WaitForSpans(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // The predicate is checked before waiting, so spans that came earlier count. On a timeout the
  // result is simply shorter than `n`, and it can be longer: with n = 2, a request carrying 3
  // spans returns all 3.
  impl_->arrived.wait_for(lock, timeout, [&] { return impl_->received.size() >= n; });
  return impl_->received;
}

size_t FakeCollector::calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

std::vector<std::string> FakeCollector::decode_errors() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out = impl_->errors;
  // Added to the returned copy, so a failed import shows up even if no request has arrived.
  if (impl_->request_type == nullptr) out.push_back("published protos did not load: " + impl_->import_errors.text);
  return out;
}

void FakeCollector::Stall(bool on) {
  // Under the lock, so that no held call ends (and is freed) meanwhile.
  std::lock_guard lock(impl_->mu);
  impl_->stalled = on;
  if (on) return;
  // A copy, because answering a call may run its OnDone on this thread, which erases from `held`
  // during the loop.
  const std::vector<Impl::Reactor*> release = impl_->held;
  for (Impl::Reactor* reactor : release) reactor->Answer();
}

}  // namespace pontrel::tests::fakes
