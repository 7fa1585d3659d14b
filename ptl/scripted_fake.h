#pragma once
// Test helper: a FakeServer answering by route. A route is "METHOD /path"
// (the target without its query); its replies are given in order and the
// last one repeats, so a status sequence can be scripted. Unknown routes
// get the gateway's plain-text 404. Every request is recorded.

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ptl/fake_server.h"

namespace pontrel::ptl::testing {

class ScriptedFake {
 public:
  ScriptedFake() : server_([this](const SeenRequest& r) { return Answer(r); }) {}

  // Replaces the replies of `route`.
  void On(const std::string& route, std::vector<FakeReply> replies) {
    std::lock_guard lock(mu_);
    routes_[route] = std::deque<FakeReply>(replies.begin(), replies.end());
  }
  void On(const std::string& route, int status, std::string body) {
    On(route, {FakeReply{status, std::move(body)}});
  }

  std::string url() const { return server_.url(); }
  std::vector<SeenRequest> requests() const { return server_.requests(); }
  // The body of the only request, parsed; null when there was not exactly
  // one or it had no JSON body.
  boost::json::value OnlyBody() const {
    const auto seen = requests();
    if (seen.size() != 1) return nullptr;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(seen[0].body, ec);
    return ec ? boost::json::value() : v;
  }

 private:
  FakeReply Answer(const SeenRequest& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    std::lock_guard lock(mu_);
    const auto it = routes_.find(r.method + " " + path);
    if (it == routes_.end() || it->second.empty()) return {404, "404 page not found"};
    FakeReply reply = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return reply;
  }

  std::mutex mu_;
  std::map<std::string, std::deque<FakeReply>> routes_;  // guarded by mu_
  FakeServer server_;  // last: stops before the routes go
};

}  // namespace pontrel::ptl::testing
