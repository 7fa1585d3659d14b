#include "platform/http/curl_header_list.h"

#include <curl/curl.h>

namespace pontrel::platform::http {

CurlHeaderList::CurlHeaderList() = default;
CurlHeaderList::~CurlHeaderList() = default;

void CurlHeaderList::Build(const Headers& headers) {
  text_.clear();
  links_.clear();
  // Room for every line at once, so text_ never moves and a link may point
  // into it as soon as its line is written: each field takes at most its
  // name, ": ", its value and a NUL, and the three closing lines 30 bytes.
  size_t bytes = 32;
  for (const HeaderField& f : headers) bytes += f.name.size() + f.value.size() + 3;
  text_.reserve(bytes);
  links_.reserve(headers.size() + 3);
  auto line = [&](std::string_view name, std::string_view sep, std::string_view value) {
    const size_t start = text_.size();
    text_.append(name);
    text_.append(sep);
    text_.append(value);
    text_.push_back('\0');
    links_.push_back(curl_slist{text_.data() + start, nullptr});
  };
  bool has_accept = false, has_content_type = false;
  for (const HeaderField& f : headers) {
    if (HeaderNameEqual(f.name, "Content-Length") || HeaderNameEqual(f.name, "Transfer-Encoding") ||
        HeaderNameEqual(f.name, "Connection") || HeaderNameEqual(f.name, "Expect")) {
      continue;
    }
    if (f.value.find_first_of("\r\n") != std::string::npos) continue;
    if (HeaderNameEqual(f.name, "Accept")) has_accept = true;
    if (HeaderNameEqual(f.name, "Content-Type")) has_content_type = true;
    if (f.value.empty()) {
      line(f.name, ";", "");
    } else {
      line(f.name, ": ", f.value);
    }
  }
  line("Expect:", "", "");
  if (!has_accept) line("Accept:", "", "");
  if (!has_content_type) line("Content-Type:", "", "");
  for (size_t i = 0; i + 1 < links_.size(); ++i) links_[i].next = &links_[i + 1];
}

void CurlHeaderList::Clear() {
  text_.clear();
  links_.clear();
}

curl_slist* CurlHeaderList::get() { return links_.empty() ? nullptr : links_.data(); }

}  // namespace pontrel::platform::http
