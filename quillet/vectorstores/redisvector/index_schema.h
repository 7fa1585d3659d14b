#pragma once
// The records that describe a Redis search index over hashes and turn it
// into an FT.CREATE command, the vector query record that turns into an
// FT.SEARCH command, and the schema derived from a document's metadata or
// read from a JSON or YAML schema file. Every command is an argument list,
// one string per argument, in wire order.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "platform/base/error.h"

namespace pontrel::quillet::vectorstores::redisvector {

inline constexpr std::string_view kErrInvalidSchemaFormat = "invalid schema format";
inline constexpr std::string_view kErrEmptySchemaContent = "empty schema content";
inline constexpr std::string_view kErrInvalidOptions = "invalid options";
inline constexpr std::string_view kErrEmptyIndexName = "empty redis index name";
inline constexpr std::string_view kErrNotExistedIndex = "redis index name does not exist";
inline constexpr std::string_view kErrInvalidEmbeddingVector = "embedding vector error";
inline constexpr std::string_view kErrInvalidScoreThreshold = "score threshold must be between 0 and 1";
inline constexpr std::string_view kErrInvalidFilters = "invalid filters";

using Args = std::vector<std::string>;

struct TagField {
  std::string Name, As, Separator;
  bool NoIndex = false, Sortable = false, CaseSensitive = false;
  Args AsCommand() const;
};

struct TextField {
  std::string Name, As;
  float Weight = 0;
  bool NoStem = false, WithSuffixtrie = false;
  std::string PhoneticMatcher;  // "dm:en", "dm:fr", "dm:pt" or "dm:es"
  bool NoIndex = false, Sortable = false;
  Args AsCommand() const;
};

struct NumericField {
  std::string Name, As;
  bool NoIndex = false, Sortable = false;
  Args AsCommand() const;
};

struct VectorField {
  std::string Name, As;
  std::string Algorithm;       // "FLAT" or "HNSW"
  int64_t Dims = 0;
  std::string Datatype;        // "FLOAT32" or "FLOAT64"
  std::string DistanceMetric;  // "COSINE", "L2" or "IP"
  int64_t InitialCap = 0;      // read, never sent
  int64_t BlockSize = 0, M = 0, EfConstruction = 0, EfRuntime = 0;
  float Epsilon = 0;
  Args AsCommand() const;
};

struct IndexSchema {
  std::vector<TagField> Tag;
  std::vector<TextField> Text;
  std::vector<NumericField> Numeric;
  std::vector<VectorField> Vector;
  // Tag, text, numeric, then vector fields, each kind in list order.
  Args AsCommand() const;
  // Every field name except a vector field named "content_vector".
  std::set<std::string> MetadataKeys() const;
};

struct RedisIndex {
  std::string name;
  std::vector<std::string> prefix;
  std::string indexType;  // "HASH" or "JSON"
  IndexSchema schema;
  // The FT.CREATE arguments; "invalid index type" for another type.
  Result<Args> AsCommand() const;
};

// The default vector field of derived schemas, with `dims`.
VectorField DefaultVectorField(int64_t dims);

// A schema from one document's metadata, in its iteration order:
// "content_vector" (a list of numbers) becomes the vector field with the
// list's length as dimension, else "the vector type is not []float32 or
// []float64"; numbers numeric fields, lists tag fields (separator ","),
// strings text fields of weight 1; nulls ("Ignore nil value") and other
// values ("ignore invalid metadata value") are skipped with a warning on
// standard error.
Result<IndexSchema> GenerateSchemaWithMetadata(const boost::json::object& metadata);

// A schema from a file or text in "JSON" (keys matched ignoring case) or
// "YAML": "empty schema content" with neither, "invalid schema format" for
// another format, else the read or parse error.
struct SchemaGenerator {
  std::string format;
  std::string filePath;
  std::string buf;
  Result<IndexSchema> Generate() const;
};

struct SearchOptions {
  std::optional<float> scoreThreshold;
  int offset = 0;
  std::optional<int> limit;
  std::string preFilters;
  std::vector<std::string> returns;
};

struct IndexVectorSearch {
  std::string index;
  std::vector<float> vector;
  float scoreThreshold = 0;  // 0: none
  std::string preFilters;
  std::vector<std::string> returns;
  int offset = 0;
  int limit = 0;
  std::vector<std::string> sortBy;
  // The FT.SEARCH arguments (the vector as raw little-endian float32).
  Args AsCommand() const;
};

// "invalid index" for an empty name, "invalid vector" for an empty vector.
// The threshold is taken only strictly between 0 and 1, a limit of 0
// becomes 1, an empty pre-filter and empty returns are left out.
Result<IndexVectorSearch> NewIndexVectorSearch(std::string index, std::vector<float> vector,
                                               const SearchOptions& options);

// A value's default text form in hashes and keys: strings unchanged,
// numbers in their shortest form, booleans "true"/"false", lists "[a b]",
// maps "map[k:v]" (sorted), null "<nil>".
std::string DefaultText(const boost::json::value& v);

}  // namespace pontrel::quillet::vectorstores::redisvector
