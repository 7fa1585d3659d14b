/*
 * Keeps plugin executables, their JSON metadata, content-addressed blobs and named links in
 * subdirectories of one base directory. Digest and architecture strings are first turned into file
 * name pieces, so the executable and the metadata of one pair share a name stem. File content goes
 * through WriteAtomically, which fills a file in temp and renames it into place. The object itself
 * holds just the base directory and the size limit; the rest of the state is on disk.
 * GarbageCollect prunes by count and drops orphaned blobs, while EvictToSize prunes by last use;
 * both ask ActiveTargets which executables the links still reach.
 */
#include "pkg/ociplugins/content_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <re2/re2.h>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/oci/image.h"
#include "platform/text/format.h"

namespace pontrel::pkg::ociplugins {
namespace {

namespace fs = std::filesystem;
using platform::text::Errorf;

// Reads errno, so call it before anything else can change that value.
Error ErrnoError(std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errno)); }
Error FsError(const std::error_code& ec) { return Error(ec.message()); }

// Accepts the digest with or without "sha256:" and returns the bare hex. Another prefix is not
// stripped, so "sha512:" plus 64 digits is checked as "sha256:sha512:..." and refused.
Result<std::string> DigestPiece(std::string_view digest) {
  std::string_view hex = digest;
  if (hex.starts_with("sha256:")) hex.remove_prefix(7);
  if (!platform::oci::IsSha256Digest("sha256:" + std::string(hex))) {
    return Fail(platform::base::InvalidArgumentError(Errorf("invalid content digest %q", digest).message()));
  }
  return std::string(hex);
}

// Turns a platform into a single path component: "linux/amd64" becomes "linux-amd64". The piece
// must have 1 to 64 characters and start with a letter or digit. The pattern admits dots, so ".."
// is refused separately. An input already spelled "linux-amd64" gives the same piece and therefore
// the same file.
Result<std::string> ArchPiece(std::string_view arch) {
  static const RE2 re("^[a-zA-Z0-9][a-zA-Z0-9._-]{0,63}$");
  std::string piece(arch);
  std::replace(piece.begin(), piece.end(), '/', '-');
  if (!RE2::FullMatch(piece, re) || piece.find("..") != std::string::npos) {
    return Fail(platform::base::InvalidArgumentError(Errorf("invalid architecture %q", arch).message()));
  }
  return piece;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(ErrnoError("open " + path));
  std::ostringstream s;
  s << in.rdbuf();
  // An empty file gives an empty string: copying no characters sets failbit on `s`, not badbit on
  // `in`.
  if (in.bad()) return Fail(ErrnoError("read " + path));
  return s.str();
}

}  // namespace

Result<std::unique_ptr<ContentStorage>> ContentStorage::New(std::string base_dir, int64_t max_size) {
  for (const char* sub : {"cas/sha256", "bins", "active", "temp", "metadata"}) {
    fs::path dir = fs::path(base_dir) / sub;
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The mode is set explicitly because create_directories is subject to the umask and leaves an
    // existing directory's mode alone.
    if (!ec) fs::permissions(dir, fs::perms(0750), ec);
    // cas is only created on the way to cas/sha256, so its mode is set through the parent. Each
    // step runs only while ec is clear, so the check below reports the first failure.
    if (!ec && dir.parent_path().filename() == "cas") fs::permissions(dir.parent_path(), fs::perms(0750), ec);
    if (ec) {
      return Fail(Wrap("failed to initialize directories",
                       WrapWithText(Errorf("failed to create directory %s: %s", dir.string(), ec.message()).message(),
                                    FsError(ec))));
    }
  }
  return std::unique_ptr<ContentStorage>(new ContentStorage(std::move(base_dir), max_size));
}

Result<std::string> ContentStorage::ExecutablePath(std::string_view digest, std::string_view arch) const {
  Result<std::string> d = DigestPiece(digest);
  if (!d) return Fail(d.error());
  Result<std::string> a = ArchPiece(arch);
  if (!a) return Fail(a.error());
  return (fs::path(base_dir_) / "bins" / ("sha256-" + *d + "-" + *a)).string();
}

// Uses the same stem as ExecutablePath plus ".json". EvictToSize relies on this when it builds the
// metadata name from an executable's file name, so the two formats must change together.
Result<std::string> ContentStorage::MetadataPath(std::string_view digest, std::string_view arch) const {
  Result<std::string> d = DigestPiece(digest);
  if (!d) return Fail(d.error());
  Result<std::string> a = ArchPiece(arch);
  if (!a) return Fail(a.error());
  return (fs::path(base_dir_) / "metadata" / ("sha256-" + *d + "-" + *a + ".json")).string();
}

std::string ContentStorage::GetExecutablePath(std::string_view digest, std::string_view arch) const {
  Result<std::string> p = ExecutablePath(digest, arch);
  return p ? *p : std::string();
}

// Any stat failure counts as absent, not just a missing file, and so does a digest or architecture
// that is refused.
bool ContentStorage::HasExecutable(std::string_view digest, std::string_view arch) const {
  Result<std::string> p = ExecutablePath(digest, arch);
  struct stat st;
  return p && ::stat(p->c_str(), &st) == 0;
}

bool ContentStorage::HasMetadata(std::string_view digest, std::string_view arch) const {
  Result<std::string> p = MetadataPath(digest, arch);
  struct stat st;
  return p && ::stat(p->c_str(), &st) == 0;
}

// Writes `data` to a new file in temp and renames it to `final_path`, replacing a file already
// there. rename cannot cross file systems, so temp has to share one with the target directories.
// `what` affects only the wording of errors.
Status ContentStorage::WriteAtomically(const std::string& final_path, std::string_view prefix,
                                       std::string_view data, bool executable,
                                       std::string_view what) const {
  std::string tmpl = (fs::path(base_dir_) / "temp" / (std::string(prefix) + "-XXXXXX.tmp")).string();
  // The 4 is the length of ".tmp". mkstemps replaces the six X characters in place, so tmpl holds
  // the real name afterwards.
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return Fail(Wrap("failed to create temp file", ErrnoError("mkstemps")));
  // Removes the temporary file on every return below. After a successful rename that name is gone,
  // and the unlink has nothing to remove.
  struct Cleanup {
    const std::string& path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{tmpl};
  size_t off = 0;
  // write may take fewer bytes than asked, so `off` advances by what was taken; a call interrupted
  // by a signal is retried.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Built before close, which may overwrite errno.
      Error e = ErrnoError("write");
      ::close(fd);
      return Fail(Wrap(Errorf("failed to write %s", what).message(), e));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Fail(Wrap("failed to close temp file", ErrnoError("close")));
  // The mode is set before the rename, so the executable does not appear under its final name
  // without it.
  if (executable && ::chmod(tmpl.c_str(), 0750) != 0) {
    return Fail(Wrap("failed to set executable permissions", ErrnoError("chmod")));
  }
  if (::rename(tmpl.c_str(), final_path.c_str()) != 0) {
    std::string_view kind = executable ? "executable" : what == "metadata" ? "metadata" : "blob";
    return Fail(Wrap(Errorf("failed to move %s to final location", kind).message(), ErrnoError("rename")));
  }
  return {};
}

Result<std::string> ContentStorage::StoreExecutable(std::string_view digest, std::string_view arch,
                                                    std::string_view data) {
  Result<std::string> path = ExecutablePath(digest, arch);
  if (!path) return Fail(path.error());
  struct stat st;
  // An existing file is kept without comparing its bytes with `data`. To replace the content, call
  // RemoveExecutable first.
  if (::stat(path->c_str(), &st) == 0) return *path;
  if (Status s = WriteAtomically(*path, "exec", data, true, "executable data"); !s) return Fail(s.error());
  return *path;
}

Status ContentStorage::RemoveExecutable(std::string_view digest, std::string_view arch) {
  Result<std::string> path = ExecutablePath(digest, arch);
  if (!path) return Fail(path.error());
  // ExecutablePath has just accepted the same two pieces, so this result holds a value and is
  // dereferenced below without a check.
  Result<std::string> meta = MetadataPath(digest, arch);
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec) return Fail(Wrap("failed to remove executable", FsError(ec)));
  // A failure here is not reported, as the executable itself is already gone. For both removals a
  // missing file is no error.
  fs::remove(*meta, ec);
  return {};
}

Status ContentStorage::StoreMetadata(std::string_view digest, std::string_view arch, const PluginMetadata& m) {
  Result<std::string> path = MetadataPath(digest, arch);
  if (!path) return Fail(path.error());
  std::error_code ec;
  // Brings the directory back if it was deleted after New made it.
  fs::create_directories(fs::path(*path).parent_path(), ec);
  if (ec) return Fail(Wrap("failed to create metadata directory", FsError(ec)));
  Result<std::string> compact = platform::json::TryToJson(m);
  if (!compact) return Fail(Wrap("failed to marshal metadata", compact.error()));
  return WriteAtomically(*path, "metadata", platform::json::Indent(*compact), false, "metadata");
}

Result<PluginMetadata> ContentStorage::LoadMetadata(std::string_view digest, std::string_view arch) const {
  Result<std::string> path = MetadataPath(digest, arch);
  if (!path) return Fail(path.error());
  struct stat st;
  // Only a missing file becomes PluginNotFound. After another stat failure ReadFile is still
  // tried, and its error is the one returned.
  if (::stat(path->c_str(), &st) != 0 && errno == ENOENT) {
    return Fail(PluginNotFound(Errorf("%s (%s)", digest, arch).message()));
  }
  Result<std::string> content = ReadFile(*path);
  if (!content) return Fail(Wrap("failed to read metadata", content.error()));
  Result<PluginMetadata> m = platform::json::FromJson<PluginMetadata>(*content);
  if (!m) return Fail(Wrap("failed to unmarshal metadata", m.error()));
  return m;
}

// Rewrites the whole record with a new time. Without a readable record it fails and creates none.
Status ContentStorage::UpdateLastAccessed(std::string_view digest, std::string_view arch) {
  Result<PluginMetadata> m = LoadMetadata(digest, arch);
  if (!m) return Fail(m.error());
  m->last_accessed = platform::time::Now();
  return StoreMetadata(digest, arch, *m);
}

Result<std::vector<PluginMetadata>> ContentStorage::ListAllMetadata() const {
  fs::path dir = fs::path(base_dir_) / "metadata";
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // A missing directory means no records, not a failure.
    if (ec == std::errc::no_such_file_or_directory) return std::vector<PluginMetadata>{};
    return Fail(Wrap("failed to read metadata directory", FsError(ec)));
  }
  for (const fs::directory_entry& e : it) {
    if (e.is_directory(ec)) continue;
    std::string name = e.path().filename().string();
    if (name.ends_with(".json")) names.push_back(name);
  }
  // Directory iteration order is unspecified; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  std::vector<PluginMetadata> out;
  for (const std::string& name : names) {
    Result<std::string> content = ReadFile((dir / name).string());
    if (!content) continue;
    Result<PluginMetadata> m = platform::json::FromJson<PluginMetadata>(*content);
    if (m) out.push_back(std::move(*m));
  }
  return out;
}

// Names the blob by the hash of its bytes, so a file with that name already stands for this data
// and is not rewritten. substr(7) drops "sha256:", and GetBlob accepts the bare hex returned here.
Result<std::string> ContentStorage::StoreBlob(std::string_view data) {
  std::string digest = platform::oci::Sha256Digest(data).substr(7);
  fs::path path = fs::path(base_dir_) / "cas" / "sha256" / digest;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return digest;
  if (Status s = WriteAtomically(path.string(), "blob", data, false, "blob data"); !s) return Fail(s.error());
  return digest;
}

Result<std::string> ContentStorage::GetBlob(std::string_view digest) const {
  Result<std::string> piece = DigestPiece(digest);
  if (!piece) return Fail(piece.error());
  fs::path path = fs::path(base_dir_) / "cas" / "sha256" / *piece;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Fail(PluginNotFound(digest));
  Result<std::string> content = ReadFile(path.string());
  if (!content) return Fail(Wrap("failed to read blob", content.error()));
  return content;
}

Status ContentStorage::CreateActiveLink(std::string_view name, std::string_view digest, std::string_view arch) {
  fs::path link = fs::path(base_dir_) / "active" / std::string(name);
  if (!HasExecutable(digest, arch)) return Fail(PluginNotFound(Errorf("%s@%s (%s)", name, digest, arch).message()));
  // HasExecutable succeeded, so the name pieces are valid and this result can be dereferenced.
  Result<std::string> exe = ExecutablePath(digest, arch);
  // The link text is relative to active, as in "../bins/" plus the file name, so links stay valid
  // if the whole base directory is moved.
  fs::path target = fs::path("..") / "bins" / fs::path(*exe).filename();
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link is found and removed too.
  // create_symlink would fail if the name still existed.
  if (fs::symlink_status(link, ec).type() != fs::file_type::not_found && !ec) {
    fs::remove(link, ec);
    if (ec) return Fail(Wrap("failed to remove existing symlink", FsError(ec)));
  }
  fs::create_symlink(target, link, ec);
  if (ec) return Fail(Wrap("failed to create symlink", FsError(ec)));
  return {};
}

Result<std::string> ContentStorage::GetActivePath(std::string_view name) const {
  fs::path link = fs::path(base_dir_) / "active" / std::string(name);
  std::error_code ec;
  fs::file_status st = fs::symlink_status(link, ec);
  // Tested before ec, because a missing link sets ec as well and would otherwise be reported as a
  // failed check.
  if (st.type() == fs::file_type::not_found) return Fail(PluginNotFound(name));
  if (ec) return Fail(Wrap("failed to check symlink", FsError(ec)));
  // canonical needs an existing target, so a link whose executable was removed gives this error
  // rather than PluginNotFound.
  fs::path resolved = fs::canonical(link, ec);
  if (ec) return Fail(Wrap("failed to resolve symlink", FsError(ec)));
  return resolved.string();
}

Result<int64_t> ContentStorage::CalculateSize() const {
  int64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(base_dir_, fs::directory_options::none, ec);
  if (ec) return Fail(FsError(ec));
  for (auto end = fs::recursive_directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return Fail(FsError(ec));
    struct stat st;
    // lstat measures a link by its own size, so an executable that an active link reaches is not
    // counted twice.
    if (::lstat(it->path().c_str(), &st) != 0) return Fail(ErrnoError("lstat " + it->path().string()));
    if (!S_ISDIR(st.st_mode)) total += st.st_size;
  }
  // A failed increment turns the iterator into the end iterator, so the loop can stop with ec set.
  if (ec) return Fail(FsError(ec));
  return total;
}

// Returns canonical paths so that callers can compare them as strings. A link that does not
// resolve, such as a dangling one, is skipped.
std::set<std::string> ContentStorage::ActiveTargets() const {
  std::set<std::string> targets;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(base_dir_) / "active", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code rec;
    fs::path resolved = fs::canonical(it->path(), rec);
    if (!rec) targets.insert(resolved.string());
  }
  return targets;
}

// Works in two passes that must stay in this order: executables beyond `keep` go first, then blobs
// whose digest no remaining file in bins carries. A negative `keep` is treated as zero.
Status ContentStorage::GarbageCollect(int keep) {
  if (keep < 0) keep = 0;
  fs::path bins = fs::path(base_dir_) / "bins";
  struct Version {
    std::string digest, arch, path;
  };
  std::map<std::string, std::vector<Version>> groups;
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(bins, ec);
  if (ec) return Fail(Wrap("failed to get plugin versions", Wrap("failed to read bins directory", FsError(ec))));
  for (const fs::directory_entry& e : it) {
    std::error_code dec;
    if (e.is_directory(dec)) continue;
    names.push_back(e.path().filename().string());
  }
  // Name order, not age, decides which executables fall within `keep`, because the groups are
  // filled in this order.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!name.starts_with("sha256-")) continue;
    // With a 64-digit digest the dashes are at 6 and 71, so the digest is characters 7 to 70 and
    // the architecture is the rest, such as "linux-amd64".
    size_t first = name.find('-');
    size_t second = name.find('-', first + 1);
    if (second == std::string::npos) continue;
    std::string digest = name.substr(first + 1, second - first - 1);
    std::string arch = name.substr(second + 1);
    struct stat st;
    if (::stat((bins / name).c_str(), &st) != 0) continue;
    groups[digest.substr(0, 12)].push_back({digest, arch, (bins / name).string()});
  }
  std::set<std::string> active = ActiveTargets();
  for (auto& [prefix, versions] : groups) {
    // With keep 3 and five versions, indexes 3 and 4 are candidates. An active one among them
    // stays in addition to the first three; an active one among the first three uses up a place.
    for (size_t i = static_cast<size_t>(keep); i < versions.size(); ++i) {
      std::error_code rec;
      fs::path canonical = fs::weakly_canonical(versions[i].path, rec);
      if (active.contains(canonical.string())) continue;
      fs::remove(versions[i].path, rec);
      if (rec) return Fail(Wrap(Errorf("failed to remove executable %s", versions[i].path).message(), FsError(rec)));
    }
  }
  // Blobs no executable names.
  std::set<std::string> named;
  // bins is read again because the first pass may have removed files, and blobs named only by
  // those are now orphans.
  for (fs::directory_iterator b(bins, ec), end; !ec && b != end; b.increment(ec)) {
    std::string name = b->path().filename().string();
    if (!name.starts_with("sha256-")) continue;
    size_t first = name.find('-');
    size_t second = name.find('-', first + 1);
    // A name without a second dash still protects its digest: npos as the count takes the rest of
    // the name.
    named.insert(name.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
  }
  // This check must precede the removal below. A listing cut short would leave digests out of
  // `named`, and their blobs would be deleted.
  if (ec) return Fail(Wrap("failed to cleanup orphaned blobs", Wrap("failed to read bins directory", FsError(ec))));
  fs::path cas = fs::path(base_dir_) / "cas" / "sha256";
  fs::directory_iterator c(cas, ec);
  if (ec) return Fail(Wrap("failed to cleanup orphaned blobs", Wrap("failed to read CAS directory", FsError(ec))));
  for (const fs::directory_entry& e : c) {
    std::error_code dec;
    if (e.is_directory(dec)) continue;
    std::string name = e.path().filename().string();
    if (named.contains(name)) continue;
    fs::remove(e.path(), dec);
    if (dec) {
      return Fail(Wrap("failed to cleanup orphaned blobs",
                       Wrap(Errorf("failed to remove orphaned blob %s", name).message(), FsError(dec))));
    }
  }
  return {};
}

// Blobs, links and temporary files count toward the size but are not removed here, so the call can
// succeed with the cache still above its limit.
Status ContentStorage::EvictToSize(const std::set<std::string>& in_use) {
  // A limit of zero or less turns eviction off.
  if (max_size_ <= 0) return {};
  Result<int64_t> size = CalculateSize();
  if (!size) return Fail(Wrap("failed to measure cache", size.error()));
  if (*size <= max_size_) return {};
  std::set<std::string> spared = ActiveTargets();
  for (const std::string& p : in_use) {
    std::error_code ec;
    // Made canonical like the link targets, so that another spelling of the path, such as one
    // through a symlinked base directory, still matches. weakly_canonical also accepts a path that
    // no longer exists.
    spared.insert(fs::weakly_canonical(p, ec).string());
  }
  struct Candidate {
    platform::time::Time used;
    std::string digest, arch, path;
    int64_t bytes = 0;
  };
  std::vector<Candidate> candidates;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(base_dir_) / "bins", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with("sha256-")) continue;
    // The search starts after "sha256-", whose own dash is at index 6.
    size_t second = name.find('-', 7);
    if (second == std::string::npos) continue;
    std::error_code cec;
    std::string path = fs::weakly_canonical(it->path(), cec).string();
    if (spared.contains(path)) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // The file's modification time stands in for the last use until a readable metadata record
    // replaces it below.
    Candidate c{platform::time::Time(std::chrono::seconds(st.st_mtime)), "sha256:" + name.substr(7, second - 7),
                name.substr(second + 1), it->path().string(), st.st_size};
    // The platform piece lost its "/"; the metadata name uses the piece, so
    // look it up by file name rather than through MetadataPath.
    fs::path meta = fs::path(base_dir_) / "metadata" / (name + ".json");
    if (Result<std::string> content = ReadFile(meta.string())) {
      if (Result<PluginMetadata> m = platform::json::FromJson<PluginMetadata>(*content)) c.used = m->last_accessed;
    }
    candidates.push_back(std::move(c));
  }
  // Oldest first, so the loop below removes the least recently used and stops as soon as the total
  // fits.
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.used < b.used; });
  int64_t total = *size;
  for (const Candidate& c : candidates) {
    if (total <= max_size_) break;
    std::error_code rec;
    fs::remove(c.path, rec);
    // A file that cannot be removed keeps its bytes in `total`, and the next candidate is tried
    // instead.
    if (rec) continue;
    total -= c.bytes;
    fs::path meta = fs::path(base_dir_) / "metadata" / (fs::path(c.path).filename().string() + ".json");
    struct stat st;
    // The size has to be read before the removal, and it is subtracted only when remove reports
    // that it deleted the file.
    if (::lstat(meta.c_str(), &st) == 0 && fs::remove(meta, rec)) total -= st.st_size;
  }
  return {};
}

}  // namespace pontrel::pkg::ociplugins
