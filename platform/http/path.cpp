#include "platform/http/path.h"

#include <vector>

namespace pontrel::platform::http {
namespace {

// True when CleanPath would give `path` back unchanged: rooted, no empty
// segment but a trailing one, no "." or ".." segment. Nearly every request
// path is, and then one scan and one copy do.
bool IsClean(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  size_t start = 1;  // the current segment's first byte
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const size_t len = i - start;
    if (len == 0) {
      // Only the segment after a final slash may be empty, and "/" itself.
      if (i != path.size()) return false;
    } else if (path[start] == '.' && (len == 1 || (len == 2 && path[start + 1] == '.'))) {
      return false;
    }
    start = i + 1;
  }
  return true;
}

}  // namespace

bool IsCleanPath(std::string_view path) { return IsClean(path); }

std::string CleanPath(std::string_view path) {
  if (IsClean(path)) return std::string(path);
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

}  // namespace pontrel::platform::http
