/*
 * Builds the argument lists for creating and searching a Redis vector index. A schema comes either
 * from one document's metadata or from JSON or YAML text; YAML is first turned into a JSON value,
 * so one decoder serves both formats. Each field record then writes its own arguments, the schema
 * joins them and the index record puts the FT.CREATE head in front. The search record writes
 * FT.SEARCH against a vector field that must be called "content_vector", the name derived schemas
 * use. The builders change nothing in their records, so they can be called repeatedly.
 */
#include "quillet/vectorstores/redisvector/index_schema.h"

#include <cstdio>
#include <fstream>
#include <map>

#include <boost/json/value.hpp>
#include <yaml-cpp/yaml.h>

#include "platform/json/reader.h"
#include "platform/text/strconv.h"
#include "platform/text/strings.h"
#include "quillet/vectorstores/store_util.h"

namespace pontrel::quillet::vectorstores::redisvector {
namespace {

namespace json = boost::json;

// Only the message is quoted here; callers quote the values inside attrs themselves. The precision
// argument is needed because a string_view need not end in a zero byte.
void Warn(std::string_view msg, std::string_view attrs) {
  std::fprintf(stderr, "level=WARN msg=%s %.*s\n", platform::text::Quote(msg).c_str(),
               static_cast<int>(attrs.size()), attrs.data());
}

// Must be called straight after the field name, since Redis expects the alias between name and
// type. An empty alias adds neither word.
void Alias(Args& out, const std::string& as) {
  if (!as.empty()) {
    out.push_back("AS");
    out.push_back(as);
  }
}

// The match is exact and case-sensitive, so "cosine" is not known and the caller's fallback
// applies.
bool Known(std::string_view v, std::initializer_list<std::string_view> values) {
  for (auto k : values) {
    if (v == k) return true;
  }
  return false;
}

}  // namespace

// The separator is written even when unset: a field "lang" with nothing else gives lang TAG
// SEPARATOR and a comma.
Args TagField::AsCommand() const {
  Args out{Name};
  Alias(out, As);
  out.insert(out.end(), {"TAG", "SEPARATOR", Separator.empty() ? "," : Separator});
  if (CaseSensitive) out.push_back("CASESENSITIVE");
  if (NoIndex) out.push_back("NOINDEX");
  if (Sortable) out.push_back("SORTABLE");
  return out;
}

Args TextField::AsCommand() const {
  Args out{Name};
  Alias(out, As);
  out.push_back("TEXT");
  // 0 means the weight was not set and 1 is Redis's own default, so neither is sent.
  if (Weight != 0 && Weight != 1) out.insert(out.end(), {"WEIGHT", FloatText(Weight)});
  // An unknown matcher is dropped without an error, and the field is still created, just without
  // phonetic matching.
  if (Known(PhoneticMatcher, {"dm:en", "dm:fr", "dm:pt", "dm:es"})) {
    out.insert(out.end(), {"PHONETIC", PhoneticMatcher});
  }
  if (WithSuffixtrie) out.push_back("WITHSUFFIXTRIE");
  if (NoStem) out.push_back("NOSTEM");
  if (NoIndex) out.push_back("NOINDEX");
  if (Sortable) out.push_back("SORTABLE");
  return out;
}

Args NumericField::AsCommand() const {
  Args out{Name};
  Alias(out, As);
  out.push_back("NUMERIC");
  if (NoIndex) out.push_back("NOINDEX");
  if (Sortable) out.push_back("SORTABLE");
  return out;
}

// Values that are missing or unknown are replaced, not reported: FLOAT32, 128 dimensions and
// COSINE. These three attributes are always sent because Redis requires them for a vector field.
Args VectorField::AsCommand() const {
  Args pairs{"TYPE", Known(Datatype, {"FLOAT32", "FLOAT64"}) ? Datatype : "FLOAT32",
             "DIM", Dims > 0 ? std::to_string(Dims) : "128",
             "DISTANCE_METRIC", Known(DistanceMetric, {"COSINE", "L2", "IP"}) ? DistanceMetric : "COSINE"};
  std::string algorithm = "FLAT";
  // Anything other than exactly "HNSW" is built as FLAT. Settings of the algorithm not chosen are
  // ignored, so BlockSize has no effect with HNSW, nor M with FLAT.
  if (Algorithm == "HNSW") {
    algorithm = "HNSW";
    if (M > 0) pairs.insert(pairs.end(), {"M", std::to_string(M)});
    if (EfConstruction > 0) pairs.insert(pairs.end(), {"EF_CONSTRUCTION", std::to_string(EfConstruction)});
    if (EfRuntime > 0) pairs.insert(pairs.end(), {"EF_RUNTIME", std::to_string(EfRuntime)});
    if (Epsilon > 0) pairs.insert(pairs.end(), {"EPSILON", FloatText(Epsilon)});
  } else if (BlockSize > 0) {
    pairs.insert(pairs.end(), {"BLOCK_SIZE", std::to_string(BlockSize)});
  }
  Args out{Name};
  Alias(out, As);
  // Redis wants the number of attribute words, names and values together, before the attributes.
  // That is why they are collected first: the three fixed pairs give 6, and HNSW with only M set
  // gives 8.
  out.insert(out.end(), {"VECTOR", algorithm, std::to_string(pairs.size())});
  out.insert(out.end(), pairs.begin(), pairs.end());
  return out;
}

Args IndexSchema::AsCommand() const {
  Args out;
  // The four field types share no base class, only the shape of AsCommand, hence a generic lambda.
  auto add = [&](const auto& fields) {
    for (const auto& f : fields) {
      Args a = f.AsCommand();
      out.insert(out.end(), a.begin(), a.end());
    }
  };
  add(Tag);
  add(Text);
  add(Numeric);
  add(Vector);
  return out;
}

// Collects field names, not aliases; a name used in several lists appears once.
std::set<std::string> IndexSchema::MetadataKeys() const {
  std::set<std::string> out;
  for (const auto& f : Tag) out.insert(f.Name);
  for (const auto& f : Text) out.insert(f.Name);
  for (const auto& f : Numeric) out.insert(f.Name);
  for (const auto& f : Vector) {
    if (f.Name != "content_vector") out.insert(f.Name);
  }
  return out;
}

// The type is checked before anything is built, and in exact upper case.
Result<Args> RedisIndex::AsCommand() const {
  if (indexType != "HASH" && indexType != "JSON") return Fail("invalid index type");
  Args out{"FT.CREATE", name, "ON", indexType};
  if (!prefix.empty()) {
    out.push_back("PREFIX");
    // The count tells Redis where the prefixes end: two prefixes "a:" and "b:" give PREFIX 2 a:
    // b:.
    out.push_back(std::to_string(prefix.size()));
    out.insert(out.end(), prefix.begin(), prefix.end());
  }
  out.insert(out.end(), {"SCORE", "1.0", "SCHEMA"});
  // The fields must come last, because Redis reads everything after SCHEMA as field definitions.
  Args schema_args = schema.AsCommand();
  out.insert(out.end(), schema_args.begin(), schema_args.end());
  return out;
}

// No alias is set, so the field is reached as @content_vector, which is what the search query
// uses.
VectorField DefaultVectorField(int64_t dims) {
  VectorField f;
  f.Name = "content_vector";
  f.Algorithm = "FLAT";
  f.Datatype = "FLOAT32";
  f.DistanceMetric = "COSINE";
  f.Dims = dims;
  return f;
}

Result<IndexSchema> GenerateSchemaWithMetadata(const json::object& metadata) {
  IndexSchema schema;
  for (const auto& kv : metadata) {
    const std::string key(kv.key());
    const json::value& v = kv.value();
    // Tested by name before any type test; otherwise the embedding, being a list, would become a
    // tag field.
    if (key == "content_vector") {
      bool numbers = v.is_array();
      // Elements are looked at only once the value is known to be a list, since get_array must not
      // be called on another kind.
      if (numbers) {
        for (const auto& e : v.get_array()) numbers = numbers && e.is_number();
      }
      if (!numbers) return Fail("the vector type is not []float32 or []float64");
      // The dimension is the list's length: [0.1, 0.2, 0.3] gives 3.
      schema.Vector.push_back(DefaultVectorField(static_cast<int64_t>(v.get_array().size())));
    } else if (v.is_null()) {
      Warn("Ignore nil value", "key=" + platform::text::Quote(key));
    } else if (v.is_number()) {
      schema.Numeric.push_back(NumericField{.Name = key});
    } else if (v.is_array()) {
      // The element types do not matter here; a list of numbers under another key is a tag field
      // too.
      schema.Tag.push_back(TagField{.Name = key, .Separator = ","});
    } else if (v.is_string()) {
      schema.Text.push_back(TextField{.Name = key, .Weight = 1});
    } else {
      // Booleans and nested objects end up here. The field is left out of the schema, but the rest
      // is still generated.
      Warn("ignore invalid metadata value", "key=" + platform::text::Quote(key) + " value=" +
                                                platform::text::Quote(DefaultText(v)) + " type=" +
                                                std::string(platform::json::KindName(v)));
    }
  }
  return schema;
}

namespace {

// Converts recursively to JSON. A map key that is not a scalar makes yaml-cpp throw, which
// Generate catches; a repeated key keeps its last value.
json::value FromYaml(const YAML::Node& n) {
  if (n.IsMap()) {
    json::object o;
    for (const auto& kv : n) o[kv.first.as<std::string>()] = FromYaml(kv.second);
    return o;
  }
  if (n.IsSequence()) {
    json::array a;
    for (const auto& e : n) a.push_back(FromYaml(e));
    return a;
  }
  if (n.IsScalar()) {
    const std::string s = n.Scalar();
    // yaml-cpp tags quoted scalars "!", so "128" in quotes stays a string while a bare 128 becomes
    // a number.
    if (n.Tag() == "!") return json::value(s);  // quoted
    if (s == "true") return true;
    if (s == "false") return false;
    // Integers are tried before floats because integer settings refuse a double: 128 must arrive
    // as int64, while 0.5 falls through to the next line.
    if (auto i = platform::text::ParseInt(s, 10, 64)) return *i;
    if (auto d = platform::text::ParseFloat(s, 64)) return *d;
    return json::value(s);
  }
  // Null nodes become JSON null, which the decoder treats like an absent key.
  return nullptr;
}

// Reads typed settings from one JSON object. A missing or null key leaves the target untouched, so
// the field record's default stays; a wrong type is an error that names the key. It holds a
// reference, so the object must outlive it.
struct Reader {
  const json::object& o;
  bool fold;
  // Scans in object order and returns the first match, which decides between "Tag" and "tag" when
  // case is ignored. The pointer refers into the object.
  const json::value* Find(std::string_view key) const {
    for (const auto& kv : o) {
      if (fold ? platform::text::EqualFold(kv.key(), key) : kv.key() == key) return &kv.value();
    }
    return nullptr;
  }
  Status Text(std::string_view key, std::string& out) const {
    const json::value* v = Find(key);
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return Fail("schema: " + std::string(key) + " must be a string");
    out = std::string(v->get_string());
    return {};
  }
  Status Flag(std::string_view key, bool& out) const {
    const json::value* v = Find(key);
    if (!v || v->is_null()) return {};
    if (!v->is_bool()) return Fail("schema: " + std::string(key) + " must be a boolean");
    out = v->get_bool();
    return {};
  }
  // Integers are accepted for either kind of target, doubles only for floating-point ones: 0.5 is
  // fine as a weight but fails as "dims".
  template <class N>
  Status Number(std::string_view key, N& out) const {
    const json::value* v = Find(key);
    if (!v || v->is_null()) return {};
    if (v->is_int64()) {
      out = static_cast<N>(v->get_int64());
    } else if (v->is_double() && std::is_floating_point_v<N>) {
      out = static_cast<N>(v->get_double());
    } else {
      return Fail("schema: " + std::string(key) + " must be a number");
    }
    return {};
  }
};

// Returns from the enclosing function or lambda on failure. It works in both because Fail converts
// to Status as well as to Result.
#define PONTREL_TRY(expr) \
  if (Status s_ = (expr); !s_) return Fail(s_.error())

Result<IndexSchema> DecodeSchema(const json::value& root, bool fold) {
  IndexSchema schema;
  // An empty YAML document arrives as null and gives a schema without fields.
  if (root.is_null()) return schema;
  if (!root.is_object()) return Fail("schema: expected an object");
  Reader top{root.get_object(), fold};
  // Hands each object of the named list to fn and stops at the first failure. An absent list is
  // allowed and leaves that kind of field empty.
  auto each = [&](std::string_view key, auto fn) -> Status {
    const json::value* list = top.Find(key);
    if (!list || list->is_null()) return {};
    if (!list->is_array()) return Fail("schema: " + std::string(key) + " must be a list");
    for (const auto& item : list->get_array()) {
      if (!item.is_object()) return Fail("schema: " + std::string(key) + " items must be objects");
      if (Status s = fn(Reader{item.get_object(), fold}); !s) return s;
    }
    return {};
  };
  // In all four readers a record joins the schema only after its settings have been read, and keys
  // that are not asked for are ignored without an error.
  PONTREL_TRY(each("tag", [&](const Reader& r) -> Status {
    TagField f;
    PONTREL_TRY(r.Text("name", f.Name));
    PONTREL_TRY(r.Text("as", f.As));
    PONTREL_TRY(r.Text("separator", f.Separator));
    PONTREL_TRY(r.Flag("no_index", f.NoIndex));
    PONTREL_TRY(r.Flag("sortable", f.Sortable));
    PONTREL_TRY(r.Flag("case_sensitive", f.CaseSensitive));
    schema.Tag.push_back(std::move(f));
    return {};
  }));
  PONTREL_TRY(each("text", [&](const Reader& r) -> Status {
    TextField f;
    PONTREL_TRY(r.Text("name", f.Name));
    PONTREL_TRY(r.Text("as", f.As));
    PONTREL_TRY(r.Number("weight", f.Weight));
    PONTREL_TRY(r.Flag("no_stem", f.NoStem));
    PONTREL_TRY(r.Flag("withsuffixtrie", f.WithSuffixtrie));
    PONTREL_TRY(r.Text("phonetic_matcher", f.PhoneticMatcher));
    PONTREL_TRY(r.Flag("no_index", f.NoIndex));
    PONTREL_TRY(r.Flag("sortable", f.Sortable));
    schema.Text.push_back(std::move(f));
    return {};
  }));
  PONTREL_TRY(each("numeric", [&](const Reader& r) -> Status {
    NumericField f;
    PONTREL_TRY(r.Text("name", f.Name));
    PONTREL_TRY(r.Text("as", f.As));
    PONTREL_TRY(r.Flag("no_index", f.NoIndex));
    PONTREL_TRY(r.Flag("sortable", f.Sortable));
    schema.Numeric.push_back(std::move(f));
    return {};
  }));
  // Algorithm, datatype and metric are taken as any text here; VectorField::AsCommand later swaps
  // unknown ones for its defaults.
  PONTREL_TRY(each("vector", [&](const Reader& r) -> Status {
    VectorField f;
    PONTREL_TRY(r.Text("name", f.Name));
    PONTREL_TRY(r.Text("as", f.As));
    PONTREL_TRY(r.Text("algorithm", f.Algorithm));
    PONTREL_TRY(r.Number("dims", f.Dims));
    PONTREL_TRY(r.Text("datatype", f.Datatype));
    PONTREL_TRY(r.Text("distance_metric", f.DistanceMetric));
    PONTREL_TRY(r.Number("initial_cap", f.InitialCap));
    PONTREL_TRY(r.Number("block_size", f.BlockSize));
    PONTREL_TRY(r.Number("m", f.M));
    PONTREL_TRY(r.Number("ef_construction", f.EfConstruction));
    PONTREL_TRY(r.Number("ef_runtime", f.EfRuntime));
    PONTREL_TRY(r.Number("epsilon", f.Epsilon));
    schema.Vector.push_back(std::move(f));
    return {};
  }));
  return schema;
}

}  // namespace

Result<IndexSchema> SchemaGenerator::Generate() const {
  if (filePath.empty() && buf.empty()) return Fail(std::string(kErrEmptySchemaContent));
  std::string text = buf;
  // Text in buf wins when both are set, and the file is then not opened.
  if (!filePath.empty() && buf.empty()) {
    std::ifstream in(filePath, std::ios::binary);
    if (!in) return Fail("open " + filePath + ": no such file or directory");
    text.assign(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) return Fail("read " + filePath + ": input/output error");
  }
  // The format is looked at only after loading, so a file that cannot be opened is reported before
  // an unknown format.
  if (format == "JSON") {
    auto parsed = platform::json::Parse(text);
    if (!parsed) return Fail(parsed.error());
    return DecodeSchema(*parsed, true);
  }
  if (format == "YAML") {
    // yaml-cpp reports errors by throwing, so they are turned into a returned error here, as the
    // JSON branch does with its parse result.
    try {
      return DecodeSchema(FromYaml(YAML::Load(text)), false);
    } catch (const std::exception& e) {
      return Fail(std::string("yaml: ") + e.what());
    }
  }
  return Fail(std::string(kErrInvalidSchemaFormat));
}

// Writes one of two queries: with a threshold strictly between 0 and 1, all vectors within a
// distance; otherwise the nearest lim vectors (KNN). Both name the computed distance "distance",
// so sorting and returned fields work the same way for either.
Args IndexVectorSearch::AsCommand() const {
  const int lim = limit == 0 ? 1 : limit;
  const bool range = scoreThreshold > 0 && scoreThreshold < 1;
  std::string query;
  if (range) {
    query = "@content_vector:[VECTOR_RANGE $distance_threshold $vector]=>{$yield_distance_as: distance}";
    // The brackets keep a filter containing "|" together, so the vector clause applies to all of
    // its alternatives.
    if (!preFilters.empty()) query = "(" + preFilters + ") " + query;
  } else {
    query = "(" + (preFilters.empty() ? std::string("*") : preFilters) + ")=>[KNN " +
            std::to_string(lim) + " @content_vector $vector AS distance]";
  }
  Args out{"FT.SEARCH", index, query};
  if (!returns.empty()) {
    out.push_back("RETURN");
    // The extra one is for "distance", added after the caller's fields: two fields give RETURN 3.
    // Without it the caller would get no score.
    out.push_back(std::to_string(returns.size() + 1));
    out.insert(out.end(), returns.begin(), returns.end());
    out.push_back("distance");
  }
  out.push_back("SORTBY");
  if (sortBy.empty()) {
    // A smaller distance means a closer match, so ascending order puts the best first.
    out.insert(out.end(), {"distance", "ASC"});
  } else {
    out.insert(out.end(), sortBy.begin(), sortBy.end());
  }
  // Dialect 2 is needed for the $ parameters and the KNN syntax.
  out.insert(out.end(), {"DIALECT", "2", "LIMIT", std::to_string(offset), std::to_string(lim)});
  // The number counts names and values, so one parameter is 2 and two are 4; the names must match
  // those used in the query. The vector is raw bytes and may contain zeros.
  out.insert(out.end(), {"PARAMS", range ? "4" : "2", "vector", PackFloat32(vector)});
  // Scores are similarities but Redis compares distances: a threshold of 0.75 allows a distance of
  // up to 0.25.
  if (range) out.insert(out.end(), {"distance_threshold", FloatText(1.0f - scoreThreshold)});
  return out;
}

Result<IndexVectorSearch> NewIndexVectorSearch(std::string index, std::vector<float> vector,
                                               const SearchOptions& options) {
  if (index.empty()) return Fail("invalid index");
  if (vector.empty()) return Fail("invalid vector");
  IndexVectorSearch s;
  s.index = std::move(index);
  s.vector = std::move(vector);
  // A threshold outside the range is not an error; it stays 0 and the search becomes KNN.
  if (options.scoreThreshold && *options.scoreThreshold > 0 && *options.scoreThreshold < 1) {
    s.scoreThreshold = *options.scoreThreshold;
  }
  s.offset = options.offset;
  // Without a limit the field stays 0, which AsCommand also turns into 1. Sorting is not set here,
  // so it defaults to distance.
  if (options.limit) s.limit = *options.limit == 0 ? 1 : *options.limit;
  if (!options.preFilters.empty()) s.preFilters = options.preFilters;
  if (!options.returns.empty()) s.returns = options.returns;
  return s;
}

// Recurses into lists and maps without quoting strings, so ["a b"] and ["a", "b"] both give [a b].
// The text is meant for keys and display, not for parsing back.
std::string DefaultText(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_bool()) return v.get_bool() ? "true" : "false";
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_double()) return platform::text::FormatFloat(v.get_double(), 'g', -1, 64);
  if (v.is_null()) return "<nil>";
  if (v.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : v.get_array()) {
      if (!first) out += " ";
      first = false;
      out += DefaultText(e);
    }
    return out + "]";
  }
  // The object keeps insertion order, so entries go through a sorted map to make the text
  // independent of it: {"b":1,"a":2} gives map[a:2 b:1].
  std::map<std::string, std::string> sorted;
  for (const auto& kv : v.get_object()) sorted[std::string(kv.key())] = DefaultText(kv.value());
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, val] : sorted) {
    if (!first) out += " ";
    first = false;
    out += k + ":" + val;
  }
  return out + "]";
}

}  // namespace pontrel::quillet::vectorstores::redisvector
