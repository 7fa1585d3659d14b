#pragma once
// FakeToolServer: a REST service on loopback with the OpenAPI document that
// describes it, for the tests of the tool client, the tool endpoint and the
// MCP servers.
//
// Operations (operationId, method and path):
//   echoGet     GET    /echo/{id}        JSON echo of the request (below)
//   echoPost    POST   /echo/{id}        the same
//   echoPut     PUT    /echo/{id}        the same; declares no answer schema
//   echoDelete  DELETE /echo/{id}        the same
//   plainText   GET    /text             text/plain "hello <b>world</b>"
//   jsonText    GET    /json-text        text/plain `[1,2]`
//   undeclared  GET    /undeclared       application/json {"a":1}, no schema declared
//   xmlPet      GET    /xml              application/xml, one pet
//   xmlPets     GET    /xml-list         application/xml, a list of pets (array schema)
//   badXml      GET    /bad-xml          application/xml that is not well formed
//   badJson     GET    /bad-json         application/json that does not parse
//   rawBytes    GET    /bytes            application/octet-stream, bytes 0 1 2 255
//   problem     GET    /problem          application/problem+json (schema declared)
//   failWith    GET    /status/{code}    that status, body "upstream says no"
//   hop         GET    /hop              302 to /echo/hopped on the same server
//   hopTo       GET    /hop-to           302 to the URL in the query parameter "to"
//   loop        GET    /loop             302 to itself, forever
//   big         GET    /big              an answer of `big_bytes` bytes ("x" each)
//   stall       GET    /stall            headers, then nothing
//   createPet   POST   /pets             JSON echo; no description or summary
//
// The echo is {"method", "path", "query" (as received), "headers" (name to
// first value, canonical names), "body"}.
//
// Document() writes the YAML document with the server's URL as its only
// server and the security schemes given (a YAML block of the members of
// components.securitySchemes, indented by four spaces; empty for none).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fakes/fake_server.h"

namespace pontrel::tests::fakes {

class FakeToolServer {
 public:
  FakeToolServer();

  std::string url() const { return server_.url(); }
  // The same server under the name "localhost": another host to a client.
  std::string other_host_url() const;
  std::string Document(std::string_view security_schemes = "") const;
  // A document for any server URL (a tool whose server is elsewhere).
  static std::string DocumentFor(std::string_view server_url,
                                 std::string_view security_schemes = "");

  FakeServer& server() { return server_; }
  std::vector<FakeRequest> requests() const { return server_.requests(); }
  FakeRequest last() const;

  size_t big_bytes = 64 * 1024;

 private:
  FakeServer server_;
};

}  // namespace pontrel::tests::fakes
