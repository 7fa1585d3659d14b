/*
 * Serves canned HTTP answers to tests of a client that turns an OpenAPI document into calls, and
 * supplies the matching document. The constructor installs one default handler that picks the
 * answer from the request path, while the document text is a format template filled in with a
 * server address and security schemes. Some routes echo the request back as JSON; others send a
 * body that disagrees with what the document declares, a broken body, a redirect or a stalled
 * answer. Paths appear both in the template and in the handler, so a route has to be changed in
 * both places. The request log is kept by the underlying server and read back through it.
 */
#include "tests/fakes/tools/fake_tool_server.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "platform/json/writer.h"

namespace pontrel::tests::fakes {
namespace {

// A fmt template, not finished YAML: doubled braces come out as single ones, so {{type: string}}
// becomes {type: string}, and only {server} and {schemes} are replaced. A literal brace added here
// undoubled makes the formatting throw. {schemes} starts at column 0, so the inserted block must
// bring its own indentation of four spaces to land under securitySchemes. The extension values
// differ in form, quoted "true" beside a bare false and mixed-case names, so a reader of the
// document meets both strings and booleans.
constexpr char kDocument[] = R"(openapi: 3.0.3
info: {{title: fake tools, version: "1"}}
servers:
  - url: {server}
components:
  securitySchemes:
{schemes}
  schemas:
    Pet:
      type: object
      required: [name]
      properties:
        id: {{type: integer, format: int64}}
        name: {{type: string, description: the pet's name}}
        tag: {{type: string, enum: [a, b]}}
    Echo:
      type: object
      additionalProperties: true
  responses:
    EchoAnswer:
      description: the request as the server saw it
      content:
        application/json:
          schema: {{$ref: '#/components/schemas/Echo'}}
  parameters:
    Id: {{name: id, in: path, required: true, description: which item, schema: {{type: string}}}}
paths:
  /echo/{{id}}:
    get:
      operationId: echoGet
      summary: echo a GET
      x-mcp-read-only: "true"
      x-MCP-Open-World: false
      x-list: [1, 2]
      parameters:
        - {{$ref: '#/components/parameters/Id'}}
        - {{name: q, in: query, schema: {{type: array, items: {{type: string}}}}}}
      responses: {{'200': {{$ref: '#/components/responses/EchoAnswer'}}}}
    post:
      operationId: echoPost
      description: echo a POST
      parameters: [{{$ref: '#/components/parameters/Id'}}]
      requestBody:
        required: true
        content:
          application/json:
            schema: {{$ref: '#/components/schemas/Pet'}}
      responses: {{default: {{$ref: '#/components/responses/EchoAnswer'}}}}
    put:
      operationId: echoPut
      parameters: [{{$ref: '#/components/parameters/Id'}}]
      responses: {{'200': {{description: ok}}}}
    delete:
      operationId: echoDelete
      x-mcp-destructive: "false"
      parameters: [{{$ref: '#/components/parameters/Id'}}]
      responses: {{'200': {{$ref: '#/components/responses/EchoAnswer'}}}}
  /text:
    get:
      operationId: plainText
      responses: {{'200': {{description: ok, content: {{'*/*': {{schema: {{type: string}}}}}}}}}}
  /json-text:
    get:
      operationId: jsonText
      responses: {{'200': {{description: ok, content: {{'*/*': {{schema: {{type: string}}}}}}}}}}
  /undeclared:
    get:
      operationId: undeclared
      responses: {{'200': {{description: ok}}}}
  /xml:
    get:
      operationId: xmlPet
      responses: {{'200': {{description: ok, content: {{application/json: {{schema: {{$ref: '#/components/schemas/Pet'}}}}}}}}}}
  /xml-list:
    get:
      operationId: xmlPets
      responses: {{'200': {{description: ok, content: {{application/json: {{schema: {{type: array, items: {{$ref: '#/components/schemas/Pet'}}}}}}}}}}}}
  /bad-xml:
    get:
      operationId: badXml
      responses: {{'200': {{description: ok, content: {{application/json: {{schema: {{type: object}}}}}}}}}}
  /bad-json:
    get:
      operationId: badJson
      responses: {{'200': {{description: ok, content: {{application/json: {{schema: {{type: object}}}}}}}}}}
  /bytes:
    get:
      operationId: rawBytes
      responses: {{'200': {{description: ok, content: {{'*/*': {{schema: {{type: string, format: binary}}}}}}}}}}
  /problem:
    get:
      operationId: problem
      responses: {{'200': {{description: ok, content: {{application/json: {{schema: {{type: object}}}}}}}}}}
  /status/{{code}}:
    get:
      operationId: failWith
      parameters: [{{name: code, in: path, required: true, schema: {{type: integer}}}}]
      responses: {{default: {{$ref: '#/components/responses/EchoAnswer'}}}}
  /hop:
    get:
      operationId: hop
      responses: {{'200': {{$ref: '#/components/responses/EchoAnswer'}}}}
  /hop-to:
    get:
      operationId: hopTo
      parameters: [{{name: to, in: query, schema: {{type: string}}}}]
      responses: {{'200': {{$ref: '#/components/responses/EchoAnswer'}}}}
  /loop:
    get:
      operationId: loop
      responses: {{'200': {{description: ok}}}}
  /big:
    get:
      operationId: big
      responses: {{'200': {{description: ok}}}}
  /stall:
    get:
      operationId: stall
      responses: {{'200': {{description: ok}}}}
  /pets:
    post:
      operationId: createPet
      requestBody:
        content:
          application/json:
            schema: {{$ref: '#/components/schemas/Pet'}}
      responses: {{'200': {{$ref: '#/components/responses/EchoAnswer'}}}}
)";

// The request body is returned as a JSON string, not parsed, so a body of {"a":1} appears as
// "{\"a\":1}" in the answer. This lets a test check the exact text that was sent.
FakeAnswer Echo(const FakeRequest& r) {
  boost::json::object headers;
  for (const auto& field : r.headers) {
    // The first value of a repeated header wins. The lookup is by exact key, so names that differ
    // in case count as different headers.
    if (!headers.contains(field.name)) headers[field.name] = field.value;
  }
  boost::json::object o;
  o["method"] = r.method;
  o["path"] = r.path;
  o["query"] = r.query;
  o["headers"] = std::move(headers);
  o["body"] = r.body;
  return FakeAnswer::Fixed(200, platform::json::Write(boost::json::value(std::move(o))));
}

// Returns the decoded value of the first pair whose key matches, or an empty string when there is
// none, so a missing key and an empty value look the same. The key is compared with the raw query
// text, before any decoding. For "a=1&to=%2Fecho%2F1" and key "to", the second pair matches and
// gives "/echo/1".
std::string QueryValue(std::string_view query, std::string_view key) {
  const std::string prefix = std::string(key) + "=";
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.starts_with(prefix)) {
      std::string out;
      std::string_view v = pair.substr(prefix.size());
      for (size_t i = 0; i < v.size(); ++i) {
        // An escape needs two characters after the percent sign. In "%2F" the test is 0 + 2 < 3
        // and holds; in "ab%2" it is 2 + 2 < 4 and fails, so the percent sign is copied as it
        // stands.
        if (v[i] == '%' && i + 2 < v.size()) {
          out.push_back(static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16)));
          i += 2;
        } else {
          out.push_back(v[i] == '+' ? ' ' : v[i]);
        }
      }
      return out;
    }
    // The last pair has no separator after it, and npos + 1 would wrap to 0 and leave the query
    // unchanged, looping for ever.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace

// The handler captures this, so the object must stay at one address for as long as the server can
// call it. Tests run from top to bottom and the first match answers.
FakeToolServer::FakeToolServer() : server_(2) {
  server_.Default([this](const FakeRequest& r) -> FakeAnswer {
    const std::string& p = r.path;
    // The echo test looks for the segment anywhere in the path, so a base path in front, as in
    // "/v1/echo/7", still echoes. The other routes need the path to match from its start.
    if (p.find("/echo/") != std::string::npos || p == "/pets") return Echo(r);
    if (p == "/text") return FakeAnswer::Fixed(200, "hello <b>world</b>", "text/plain; charset=utf-8");
    // The body would parse as JSON, yet it is labelled plain text and the document declares a
    // string, which tells apart clients that go by type from those that go by looks.
    if (p == "/json-text") return FakeAnswer::Fixed(200, "[1,2]", "text/plain");
    if (p == "/undeclared") return FakeAnswer::Fixed(200, R"({"a":1})");
    // The document declares a JSON Pet here, but the answer is XML. It has the id as an attribute,
    // an escaped ampersand and two tag elements where the schema has a single string.
    if (p == "/xml") {
      return FakeAnswer::Fixed(
          200, R"(<?xml version="1.0"?><pet id="7"><name>Rex &amp; co</name><tag>a</tag><tag>b</tag></pet>)",
          "application/xml");
    }
    if (p == "/xml-list") {
      return FakeAnswer::Fixed(
          200, "<pets>\n  <pet><name>Rex</name></pet>\n  <pet><name>Tom</name></pet>\n</pets>",
          "application/xml; charset=utf-8");
    }
    if (p == "/bad-xml") return FakeAnswer::Fixed(200, "<pet><name>Rex</pet>", "application/xml");
    if (p == "/bad-json") return FakeAnswer::Fixed(200, "{\"a\":", "application/json");
    if (p == "/bytes") {
      // The length is given because the first byte is NUL; building from the pointer alone would
      // yield an empty string.
      return FakeAnswer::Fixed(200, std::string("\x00\x01\x02\xff", 4), "application/octet-stream");
    }
    if (p == "/problem") {
      return FakeAnswer::Fixed(200, R"({"title":"odd"})", "application/problem+json");
    }
    if (p.starts_with("/status/")) {
      // The prefix is 8 characters long, so "/status/503" leaves "503". A rest that does not start
      // with a number makes std::stoi throw.
      return FakeAnswer::Fixed(std::stoi(p.substr(8)), "upstream says no", "text/plain");
    }
    if (p == "/hop") return FakeAnswer::Redirect(302, "/echo/hopped");
    if (p == "/hop-to") return FakeAnswer::Redirect(302, QueryValue(r.query, "to"));
    if (p == "/loop") return FakeAnswer::Redirect(302, "/loop");
    // The size is read at each request, so a change to big_bytes affects later answers.
    if (p == "/big") return FakeAnswer::Fixed(200, std::string(big_bytes, 'x'), "text/plain");
    if (p == "/stall") {
      FakeAnswer a = FakeAnswer::Fixed(200, "never", "text/plain");
      a.end = FakeAnswer::End::kStall;
      a.end_after = 0;
      return a;
    }
    return FakeAnswer::Fixed(404, "not found", "text/plain");
  });
}

// Same port as url(), but with the host spelled as a name, for checks that depend on the host
// text.
std::string FakeToolServer::other_host_url() const {
  return "http://localhost:" + std::to_string(server_.port());
}

std::string FakeToolServer::Document(std::string_view security_schemes) const {
  return DocumentFor(url(), security_schemes);
}

// Uses no state of a running server, so a document can name any address.
std::string FakeToolServer::DocumentFor(std::string_view server_url,
                                        std::string_view security_schemes) {
  // An empty block would leave the member without a value; "{}" is no
  // scheme at all.
  std::string schemes =
      security_schemes.empty() ? std::string("    {}") : std::string(security_schemes);
  // Inserted values are not scanned again, so braces inside the schemes need no doubling.
  return fmt::format(kDocument, fmt::arg("server", server_url), fmt::arg("schemes", schemes));
}

// Gives a default-constructed request when nothing has been logged, so a test that must know
// whether a call arrived has to check a field too.
FakeRequest FakeToolServer::last() const {
  std::vector<FakeRequest> all = server_.requests();
  return all.empty() ? FakeRequest{} : all.back();
}

}  // namespace pontrel::tests::fakes
