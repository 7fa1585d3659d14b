#pragma once
// CurlHeaderList: the request header lines of one curl transfer, built in
// two allocations however many fields there are.
//
// curl takes request headers as a linked list of C strings that it only
// reads, and only while the transfer runs. Building it with
// curl_slist_append costs two allocations per line and as many frees when
// the transfer ends; here the lines share one text buffer and the links
// one array. The list stays valid until the next Build() or Clear() and
// must not be handed to curl_slist_free_all. Not thread-safe.

#include <string>
#include <vector>

#include "platform/http/headers.h"

struct curl_slist;

namespace pontrel::platform::http {

class CurlHeaderList {
 public:
  CurlHeaderList();
  ~CurlHeaderList();
  CurlHeaderList(const CurlHeaderList&) = delete;
  CurlHeaderList& operator=(const CurlHeaderList&) = delete;

  // Lines for `headers`, in order. Fields that curl frames itself
  // (Content-Length, Transfer-Encoding, Connection, Expect) and values that
  // hold a line break are left out; a field with an empty value is sent
  // empty ("Name;", curl's spelling for it). "Expect:" always follows, and
  // "Accept:" and "Content-Type:" when the caller set none, so that curl
  // adds none of its own defaults.
  void Build(const Headers& headers);
  void Clear();

  // The head of the list for CURLOPT_HTTPHEADER; null when empty.
  curl_slist* get();

 private:
  std::string text_;                // the lines, each ending in a NUL
  std::vector<curl_slist> links_;   // one per line, pointing into text_
};

}  // namespace pontrel::platform::http
