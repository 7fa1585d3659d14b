#pragma once
// ContextValues: values one request carries from stage to stage (the
// proxy's "app" and "model_name", the request ID, the management guard's
// "auth_result"), keyed by text.
//
// A value is read back with the type it was stored with; reading it as
// another type gives null, as a missing key does. Few values per request,
// so lookups are linear. Owned by the request; not thread-safe.

#include <any>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pontrel::platform::http {

class ContextValues {
 public:
  // Stores `value` under `key`, replacing what was there (of any type).
  template <class T>
  void Set(std::string_view key, T value) {
    for (auto& [k, v] : values_) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    values_.emplace_back(std::string(key), std::any(std::move(value)));
  }

  // The value under `key` when it holds a T; null otherwise. The pointer
  // stays valid until the key is set again or deleted.
  template <class T>
  const T* Get(std::string_view key) const {
    for (const auto& [k, v] : values_) {
      if (k == key) return std::any_cast<T>(&v);
    }
    return nullptr;
  }

  bool Has(std::string_view key) const {
    for (const auto& [k, v] : values_) {
      if (k == key) return true;
    }
    return false;
  }

  void Del(std::string_view key) {
    for (auto it = values_.begin(); it != values_.end(); ++it) {
      if (it->first == key) {
        values_.erase(it);
        return;
      }
    }
  }

  bool empty() const { return values_.empty(); }
  auto begin() const { return values_.begin(); }
  auto end() const { return values_.end(); }

 private:
  std::vector<std::pair<std::string, std::any>> values_;
};

}  // namespace pontrel::platform::http
