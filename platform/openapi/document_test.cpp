/*
 * Feeds small documents, held in raw strings, through Parse and checks the model that comes back.
 * The first test reads one API in both syntaxes against a single set of expectations; the others
 * take one topic each: shared schemas, references that fail, versions, refused texts and scalar
 * typing. Operation and Schema pointers belong to the parsed Document, so the local holding the
 * result has to outlive them. Most tests loop over a table, where a failed ASSERT leaves the whole
 * test function and so also skips the rows after it; SCOPED_TRACE names the row that failed.
 */
#include "platform/openapi/document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

namespace pontrel::platform::openapi {
namespace {

// One document, written once in YAML and once in JSON: the two must give
// the same model.
constexpr char kPetsYaml[] = R"(
openapi: 3.0.3
info: {title: pets, version: "1"}
servers:
  - url: https://pets.example/v1
  - url: http://backup.example
components:
  securitySchemes:
    key: {type: apiKey, name: X-Key, in: header}
    token: {type: http, scheme: bearer}
  schemas:
    Pet:
      type: object
      required: [name]
      properties:
        name: {type: string, description: the pet's name}
        tag: {$ref: '#/components/schemas/Tag'}
    Tag:
      type: string
      enum: [a, b, "true"]
  parameters:
    Limit: {name: limit, in: query, schema: {type: integer, format: int32}}
paths:
  /pets/{id}:
    parameters:
      - {name: trace, in: header}
    post:
      operationId: updatePet
      x-mcp-destructive: false
      x-list: [1, 2]
      parameters:
        - {name: id, in: path, required: true, description: which pet, schema: {type: string}}
      requestBody:
        required: true
        content:
          application/json:
            schema: {$ref: '#/components/schemas/Pet'}
      responses:
        '200': {description: ok, content: {application/json: {schema: {$ref: '#/components/schemas/Pet'}}}}
        default: {description: error}
    get:
      operationId: getPet
      summary: one pet
      responses: {'200': {description: ok}}
  /pets:
    get:
      operationId: listPets
      parameters: [{$ref: '#/components/parameters/Limit'}]
      responses: {'200': {description: ok}}
)";

// Has to be changed in step with the YAML text, since one set of expectations runs over both. In
// both texts "post" stands before "get" under /pets/{id}, so that a model that merely kept the
// written order would be caught.
constexpr char kPetsJson[] = R"({
 "openapi": "3.0.3",
 "info": {"title": "pets", "version": "1"},
 "servers": [{"url": "https://pets.example/v1"}, {"url": "http://backup.example"}],
 "components": {
  "securitySchemes": {
   "key": {"type": "apiKey", "name": "X-Key", "in": "header"},
   "token": {"type": "http", "scheme": "bearer"}},
  "schemas": {
   "Pet": {"type": "object", "required": ["name"], "properties": {
     "name": {"type": "string", "description": "the pet's name"},
     "tag": {"$ref": "#/components/schemas/Tag"}}},
   "Tag": {"type": "string", "enum": ["a", "b", "true"]}},
  "parameters": {"Limit": {"name": "limit", "in": "query",
                           "schema": {"type": "integer", "format": "int32"}}}},
 "paths": {
  "/pets/{id}": {
   "parameters": [{"name": "trace", "in": "header"}],
   "post": {"operationId": "updatePet", "x-mcp-destructive": false, "x-list": [1, 2],
    "parameters": [{"name": "id", "in": "path", "required": true, "description": "which pet",
                    "schema": {"type": "string"}}],
    "requestBody": {"required": true, "content": {"application/json": {
      "schema": {"$ref": "#/components/schemas/Pet"}}}},
    "responses": {"200": {"description": "ok", "content": {"application/json": {
      "schema": {"$ref": "#/components/schemas/Pet"}}}}, "default": {"description": "error"}}},
   "get": {"operationId": "getPet", "summary": "one pet", "responses": {"200": {"description": "ok"}}}},
  "/pets": {"get": {"operationId": "listPets",
   "parameters": [{"$ref": "#/components/parameters/Limit"}],
   "responses": {"200": {"description": "ok"}}}}}
})";

TEST(OpenAPIDocument, YamlAndJsonGiveTheSameModel) {
  for (const char* text : {kPetsYaml, kPetsJson}) {
    // The YAML raw string opens with a newline and the JSON one with the brace itself, so the
    // first characters are enough to label the trace.
    SCOPED_TRACE(text[1] == '{' || text[0] == '{' ? "json" : "yaml");
    auto doc = Parse(text);
    ASSERT_TRUE(doc) << doc.error().message();
    // The first star unwraps the Result, the second the shared pointer. The reference and the
    // pointers taken from it below hold only while `doc` lives, which is one turn of the loop.
    const Document& d = **doc;
    EXPECT_TRUE(d.model_errors().empty());
    EXPECT_EQ(d.version(), "3.0.3");
    ASSERT_EQ(d.servers().size(), 2u);
    EXPECT_EQ(d.servers()[0].url, "https://pets.example/v1");

    ASSERT_EQ(d.security_schemes().size(), 2u);
    EXPECT_EQ(d.security_schemes()[0].key, "key");
    EXPECT_EQ(d.security_schemes()[0].name, "X-Key");
    EXPECT_EQ(d.security_schemes()[0].in, "header");
    EXPECT_EQ(d.security_schemes()[1].scheme, "bearer");

    // Path items in document order; GET before POST within one.
    std::vector<std::string> order;
    for (const Operation* op : d.operations()) order.push_back(op->method + " " + op->operation_id);
    // "POST updatePet" is written first in the source yet expected second, which shows the fixed
    // method order. "GET listPets" still comes last because its path item does, so sorting happens
    // within a path item and not across the document.
    EXPECT_EQ(order, (std::vector<std::string>{"GET getPet", "POST updatePet", "GET listPets"}));

    const Operation* update = d.FindOperation("updatePet");
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->path, "/pets/{id}");
    // Only the operation's own parameters; the path item keeps its own.
    ASSERT_EQ(update->parameters.size(), 1u);
    EXPECT_EQ(update->parameters[0].name, "id");
    EXPECT_TRUE(update->parameters[0].required);
    EXPECT_EQ(update->parameters[0].description, "which pet");
    ASSERT_EQ(d.paths()[0].parameters.size(), 1u);
    EXPECT_EQ(d.paths()[0].parameters[0].name, "trace");

    ASSERT_TRUE(update->request_body);
    EXPECT_TRUE(update->request_body->required);
    const MediaType* body = update->request_body->Find("application/json");
    ASSERT_NE(body, nullptr);
    const Schema* pet = body->schema;
    ASSERT_NE(pet, nullptr);
    EXPECT_EQ(pet->ref, "#/components/schemas/Pet");
    EXPECT_EQ(pet->types, std::vector<std::string>{"object"});
    EXPECT_EQ(pet->required, std::vector<std::string>{"name"});
    ASSERT_EQ(pet->properties.size(), 2u);
    EXPECT_EQ(pet->properties[0].first, "name");
    EXPECT_EQ(pet->properties[0].second->description, "the pet's name");
    EXPECT_EQ(pet->properties[1].first, "tag");
    const Schema* tag = pet->properties[1].second;
    ASSERT_TRUE(tag->enum_values);
    ASSERT_EQ(tag->enum_values->size(), 3u);
    // Quoted in YAML, so a string, not a boolean.
    EXPECT_TRUE((*tag->enum_values)[2].is_string());

    // The same reference target is the same schema object.
    const Response* ok = update->FindResponse("200");
    ASSERT_NE(ok, nullptr);
    // Compares addresses, not contents: the request body and the 200 response name the same
    // target, and two equal copies of Pet would fail here.
    EXPECT_EQ(ok->Find("application/json")->schema, pet);
    EXPECT_NE(update->FindResponse("default"), nullptr);
    // The operation does declare "default", but the lookup is by exact code and doesn't fall back
    // to it. A caller that wants the default response for a 404 has to ask for it separately.
    EXPECT_EQ(update->FindResponse("404"), nullptr);

    // A referenced parameter is read from its target.
    const Operation* list = d.FindOperation("listPets");
    ASSERT_EQ(list->parameters.size(), 1u);
    EXPECT_EQ(list->parameters[0].name, "limit");
    EXPECT_EQ(list->parameters[0].schema->format, "int32");

    ASSERT_EQ(update->extensions.size(), 2u);
    EXPECT_EQ(update->extensions[0].key, "x-mcp-destructive");
    EXPECT_TRUE(update->extensions[0].is_scalar);
    EXPECT_EQ(update->extensions[0].text, "false");
    // The second extension is x-list, whose value [1, 2] is a list and so has no scalar text.
    EXPECT_FALSE(update->extensions[1].is_scalar);
  }
}

// Node refers to itself in three places: as the items of one property, directly as another
// property, and as the schema of additional properties. Parsing must end despite the cycle, and
// each of these must lead back to the object that the request body points to.
TEST(OpenAPIDocument, SelfReferringSchemasShareOneObject) {
  constexpr char kTree[] = R"(
openapi: 3.1.0
components:
  schemas:
    Node:
      type: [object, "null"]
      properties:
        children: {type: array, items: {$ref: '#/components/schemas/Node'}}
        parent: {$ref: '#/components/schemas/Node'}
      additionalProperties: {$ref: '#/components/schemas/Node'}
paths:
  /tree:
    post:
      operationId: plant
      requestBody: {content: {application/json: {schema: {$ref: '#/components/schemas/Node'}}}}
)";
  auto doc = Parse(kTree);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_TRUE((*doc)->model_errors().empty());
  const Schema* node = (*doc)->FindOperation("plant")->request_body->Find("application/json")->schema;
  ASSERT_NE(node, nullptr);
  // "null" is quoted in the source because a bare null would be a YAML null and not the name of a
  // type.
  EXPECT_EQ(node->types, (std::vector<std::string>{"object", "null"}));
  ASSERT_EQ(node->properties.size(), 2u);
  // The property "children" is an inline array schema of its own, so it is its `items`, one step
  // further, that must be Node. "parent" is a bare reference and is Node itself.
  EXPECT_EQ(node->properties[0].second->items, node);
  EXPECT_EQ(node->properties[1].second, node);
  EXPECT_EQ(node->additional_properties, Schema::Additional::kSchema);
  EXPECT_EQ(node->additional_schema, node);
}

// Each row puts a different reference in the request body's schema. Parse has to succeed in all of
// them, with the failure reported by the model instead.
TEST(OpenAPIDocument, ReferencesThatCannotBeFollowedAreModelErrors) {
  struct Case {
    const char* name;
    const char* schema;
    const char* want;  // part of the one model error
  };
  const Case cases[] = {
      {"missing target", "{$ref: '#/components/schemas/Nope'}",
       "cannot resolve reference #/components/schemas/Nope"},
      {"other file", "{$ref: 'other.yaml#/Pet'}",
       "only references inside the document are followed"},
      {"url", "{$ref: 'https://schemas.example/pet.json'}",
       "only references inside the document are followed"},
      {"loop of references", "{$ref: '#/components/schemas/A'}", "circular reference"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The raw string stops inside three open flow maps: requestBody, content and application/json.
    // The row's schema is put in next, and the "}}}" after it closes them.
    const std::string text = std::string(R"(
openapi: 3.0.0
components:
  schemas:
    A: {$ref: '#/components/schemas/B'}
    B: {$ref: '#/components/schemas/A'}
paths:
  /x:
    post:
      operationId: x
      requestBody: {content: {application/json: {schema: )") +
                             c.schema + "}}}\n";
    auto doc = Parse(text);
    ASSERT_TRUE(doc) << doc.error().message();
    // A and B refer to each other in every row, yet only the last row uses them. Expecting exactly
    // one error therefore also checks that a loop no operation reaches is not reported, and that a
    // loop that is reached is reported once.
    ASSERT_EQ((*doc)->model_errors().size(), 1u);
    EXPECT_NE((*doc)->model_errors()[0].find(c.want), std::string::npos)
        << (*doc)->model_errors()[0];
    // The operation is still there, without the schema.
    ASSERT_NE((*doc)->FindOperation("x"), nullptr);
    // Only the schema pointer is null; the request body and its media type entry are kept, so Find
    // still returns an entry here.
    EXPECT_EQ((*doc)->FindOperation("x")->request_body->Find("application/json")->schema, nullptr);
  }
}

TEST(OpenAPIDocument, VersionIsTheWrittenText) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The bare 3.0 and 3 are numbers in YAML. Going through a double would turn both into "3", so
  // these rows hold only if the written text is kept. The documents have nothing but a version,
  // which is enough for Parse to accept them.
  const Case cases[] = {
      {"openapi: 3.1.0\n", "3.1.0"},
      {"openapi: 3.0\n", "3.0"},
      {"openapi: 3\n", "3"},
      {"swagger: '2.0'\n", "2.0"},
      {R"({"openapi": "3.0.1"})", "3.0.1"},
      {R"({"swagger": "2.0"})", "2.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Parse(c.text);
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ((*doc)->version(), c.want);
  }
}

TEST(OpenAPIDocument, RefusesWhatIsNoDocument) {
  struct Case {
    const char* name;
    // A std::string and not a char pointer as in the other tables, because one row is assembled at
    // run time.
    std::string text;
    const char* want;  // start of the error
  };
  // Nine levels of aliases, each ten of the level below: a billion leaves
  // from a few hundred bytes unless the expansion is bounded.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each turn adds one line, such as "a1: &a1 [*a0, *a0, ...]" for i = 1. With ten x in a0, a1
  // already stands for 100 leaves, and every further level multiplies that by ten.
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) bomb += (j ? ", " : "") + prev;
    bomb += "]\n";
  }
  // With a version present, the text can't be refused for lacking one, so the size of the
  // expansion is what is tested.
  bomb += "openapi: 3.0.0\n";
  const Case cases[] = {
      {"empty", "  \n", "document is empty"},
      {"bad yaml", "openapi: [3.0\n", "failed to parse document: "},
      {"bad json", "{\"openapi\": ", "failed to parse document: "},
      {"a list", "- openapi: 3.0.0\n", "document is not an object"},
      {"no version", "info: {title: x}\n", "document has no openapi version"},
      {"alias bomb", bomb, "failed to parse document: too many nodes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Parse(c.text);
    ASSERT_FALSE(doc);
    // Only the start is compared, because for malformed text the parser's own reason follows the
    // prefix.
    EXPECT_TRUE(doc.error().message().starts_with(c.want)) << doc.error().message();
  }
}

// The spelling of a plain scalar decides its type: yes stays a string, True is a boolean, 0x1F is
// the integer 31 and ~ is null. Quotes make "12" a string whatever it looks like.
TEST(OpenAPIDocument, YamlScalarsReadAsTheCoreSchemaSays) {
  auto doc = Parse(R"(
openapi: 3.0.0
paths:
  /x:
    get:
      operationId: 42
      x-a: yes
      x-b: True
      x-c: 0x1F
      x-d: 1.5e3
      x-e: ~
      x-f: "12"
)");
  ASSERT_TRUE(doc) << doc.error().message();
  const Operation* op = (*doc)->operations().at(0);
  // The ID is written as a bare 42, a number in YAML, and must still arrive as text.
  EXPECT_EQ(op->operation_id, "42");
  struct Want {
    const char* key;
    boost::json::kind kind;
    const char* text;
  };
  const Want wants[] = {{"x-a", boost::json::kind::string, "yes"},
                        {"x-b", boost::json::kind::bool_, "true"},
                        {"x-c", boost::json::kind::int64, "31"},
                        {"x-d", boost::json::kind::double_, "1500"},
                        {"x-e", boost::json::kind::null, "null"},
                        {"x-f", boost::json::kind::string, "12"}};
  // The loop below pairs extensions with expectations by position, so the counts must agree first,
  // and a new x- member needs its row at the same place.
  ASSERT_EQ(op->extensions.size(), std::size(wants));
  for (size_t i = 0; i < std::size(wants); ++i) {
    SCOPED_TRACE(wants[i].key);
    EXPECT_EQ(op->extensions[i].key, wants[i].key);
    // The kind is checked beside the text because the text alone can't tell the string "12" from
    // the number 12.
    EXPECT_EQ(op->extensions[i].value.kind(), wants[i].kind);
    EXPECT_EQ(op->extensions[i].text, wants[i].text);
  }
}

}  // namespace
}  // namespace pontrel::platform::openapi
