#pragma once
// An OpenAPI 3.0 / 3.1 document read from JSON or YAML into a model: its
// version, servers, security schemes and operations, each operation with its
// parameters, request body and responses, and the schemas behind them.
//
// Parse never fetches anything: a "$ref" is followed only inside the same
// document ("#/components/schemas/Pet"). A reference that points elsewhere
// or nowhere is not an error of Parse but of the model: the document is
// still returned and model_errors() says what could not be built, so a
// caller decides whether that is fatal. Parse itself fails only when the
// text is not JSON or YAML, is empty, is not an object, or names no
// "openapi" (or "swagger") version.
//
// References are resolved once: every schema reached through the same
// target is the same Schema object, so schemas may form cycles (a Node
// whose "children" are Nodes). Walkers of the schema graph must therefore
// guard against revisiting a schema on their current path.
//
// Order: path items in document order; within one, operations in the order
// GET, POST, PUT, DELETE, OPTIONS, HEAD, PATCH, TRACE; parameters, media
// types, responses, properties, security schemes and extensions in document
// order.
//
// A Document is immutable once returned and safe to share between threads;
// every pointer it hands out lives as long as the Document.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/base/error.h"

namespace pontrel::platform::openapi {

struct Schema {
  // "type" as a list (3.1 allows several; a 3.0 text becomes one entry).
  std::vector<std::string> types;
  std::string title;
  std::string description;
  std::string format;
  // The values of "enum", when the schema has one.
  std::optional<std::vector<boost::json::value>> enum_values;
  // "items": a schema, or a boolean (3.1), which leaves `items` null.
  const Schema* items = nullptr;
  bool items_is_boolean = false;
  // "properties", in document order.
  std::vector<std::pair<std::string, const Schema*>> properties;
  std::vector<std::string> required;
  enum class Additional { kAbsent, kTrue, kFalse, kSchema };
  Additional additional_properties = Additional::kAbsent;
  const Schema* additional_schema = nullptr;  // set with kSchema
  std::vector<const Schema*> all_of;
  std::vector<const Schema*> one_of;
  std::vector<const Schema*> any_of;
  // The "$ref" the schema was first reached through; empty for an inline one.
  std::string ref;
};

// A media type of a request body or response ("application/json").
struct MediaType {
  std::string name;
  const Schema* schema = nullptr;  // null when none is given
};

struct Parameter {
  std::string name;
  std::string in;  // "path", "query", "header" or "cookie", as written
  std::string description;
  bool required = false;
  const Schema* schema = nullptr;  // null when none is given
};

struct RequestBody {
  std::string description;
  bool required = false;
  std::vector<MediaType> content;
  const MediaType* Find(std::string_view media_type) const;
};

struct Response {
  std::string code;  // "200", "4XX" or "default", as written
  std::string description;
  std::vector<MediaType> content;
  const MediaType* Find(std::string_view media_type) const;
};

// A specification extension ("x-..." member). `text` is the value's text
// when it is a scalar (a string as it is, a number or boolean as written in
// JSON, null as "null"); lists and maps have `is_scalar` false.
struct Extension {
  std::string key;  // as written
  boost::json::value value;
  bool is_scalar = false;
  std::string text;
};

struct Operation {
  std::string method;  // upper case
  std::string path;    // the path template, such as /pets/{id}
  std::string operation_id;  // empty when the operation has none
  std::string summary;
  std::string description;
  // The operation's own parameters (not those of its path item).
  std::vector<Parameter> parameters;
  std::optional<RequestBody> request_body;
  std::vector<Response> responses;  // document order; "default" among them
  std::vector<Extension> extensions;

  // The response declared for exactly `code`, else null.
  const Response* FindResponse(std::string_view code) const;
};

struct PathItem {
  std::string path;
  std::vector<Parameter> parameters;  // declared on the path item
  std::vector<Operation> operations;  // GET, POST, PUT, DELETE, OPTIONS, HEAD, PATCH, TRACE
};

struct Server {
  std::string url;  // as written; variables are not filled in
  std::string description;
};

struct SecurityScheme {
  std::string key;     // its name under components.securitySchemes
  std::string type;    // "http", "apiKey", "oauth2", "openIdConnect", ... as written
  std::string scheme;  // http schemes: "bearer", "basic", ... as written
  std::string name;    // apiKey: the header, query or cookie parameter name
  std::string in;      // apiKey: "header", "query" or "cookie", as written
};

class Document {
 public:
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The "openapi" member as written ("3.0.3"); the "swagger" member for an
  // older document; a number is given in its written form ("3.0", "3").
  const std::string& version() const { return version_; }
  const std::vector<Server>& servers() const { return servers_; }
  const std::vector<SecurityScheme>& security_schemes() const { return security_schemes_; }
  const std::vector<PathItem>& paths() const { return paths_; }
  // Every operation, path items in document order and operations in the
  // method order above.
  const std::vector<const Operation*>& operations() const { return operations_; }
  // The first operation (in that order) with the ID, or null.
  const Operation* FindOperation(std::string_view operation_id) const;

  // What could not be built (an unresolved or non-local "$ref", a member of
  // the wrong kind), each as one text; empty for a sound document.
  const std::vector<std::string>& model_errors() const { return model_errors_; }

 private:
  friend class ModelBuilder;
  friend Result<std::shared_ptr<const Document>> Parse(std::string_view text);
  Document();

  std::string version_;
  std::vector<Server> servers_;
  std::vector<SecurityScheme> security_schemes_;
  std::vector<PathItem> paths_;
  std::vector<const Operation*> operations_;
  std::vector<std::string> model_errors_;
  std::vector<std::unique_ptr<Schema>> schemas_;  // owns every Schema
};

// Reads a document from JSON or YAML text (a text whose first non-blank
// character is "{" is read as JSON). Errors: "document is empty", "failed to
// parse document: <reason>", "document is not an object", "document has no
// openapi version".
Result<std::shared_ptr<const Document>> Parse(std::string_view text);

}  // namespace pontrel::platform::openapi
