#pragma once
// The per-store routines of vector search and metadata queries, and the
// filter builders they use; shared by data_session.cpp and the tests, not
// meant for other callers.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "data_session/data_session.h"
#include "quillet/vectorstores/weaviate/weaviate.h"

namespace pontrel::data_session::internal {

using quillet::vectorstores::Context;
using Docs = std::vector<quillet::schema::Document>;
using Filter = std::map<std::string, std::string>;

boost::asio::awaitable<Result<Docs>> SearchChromaByVector(Context ctx, const models::Datasource& d,
                                                          std::vector<float> vector, int top_k);
boost::asio::awaitable<Result<Docs>> SearchPGVectorByVector(Context ctx, const models::Datasource& d,
                                                            std::vector<float> vector, int top_k);
boost::asio::awaitable<Result<Docs>> SearchPineconeByVector(Context ctx, const models::Datasource& d,
                                                            std::vector<float> vector, int top_k);
boost::asio::awaitable<Result<Docs>> SearchWeaviateByVector(Context ctx, const models::Datasource& d,
                                                            std::vector<float> vector, int top_k);

boost::asio::awaitable<Result<MetadataPage>> QueryChromaByMetadata(Context ctx,
                                                                   const models::Datasource& d,
                                                                   const Filter& filter,
                                                                   const std::string& mode,
                                                                   int limit, int offset);
boost::asio::awaitable<Result<MetadataPage>> QueryPGVectorByMetadata(Context ctx,
                                                                     const models::Datasource& d,
                                                                     const Filter& filter,
                                                                     const std::string& mode,
                                                                     int limit, int offset);
boost::asio::awaitable<Result<MetadataPage>> QueryPineconeByMetadata(
    Context ctx, const models::Datasource& d, const Filter& filter, const std::string& mode,
    int limit, int offset, int max_pages);
boost::asio::awaitable<Result<MetadataPage>> QueryWeaviateByMetadata(Context ctx,
                                                                     const models::Datasource& d,
                                                                     const Filter& filter,
                                                                     const std::string& mode,
                                                                     int limit, int offset);

// {"$and"|"$or": [{key: {"$eq": value}}, ...]} as JSON text, a list also
// for one key. "filter cannot be empty" for none.
Result<std::string> BuildChromaWhereFilter(const Filter& filter, const std::string& mode);
// The where clause "metadata->>'k' = $1 AND ..." (" OR " in mode "OR")
// and its parameters in order; keys checked first.
Result<std::pair<std::string, std::vector<std::string>>> BuildPGVectorWhereClause(
    const Filter& filter, const std::string& mode);
// {"$or":[{k:{"$eq":v}},...]} in mode "OR", else {k:{"$eq":v},...}.
Result<std::string> BuildPineconeMetadataFilter(const Filter& filter, const std::string& mode);
// One Equal condition, or "And"/"Or" over all of them.
Result<quillet::vectorstores::weaviate::Where> BuildWeaviateWhereFilter(const Filter& filter,
                                                                        const std::string& mode);
// data.Aggregate.<class>[0].meta.count, its fraction dropped; 0 for any
// other shape.
int64_t ExtractWeaviateCount(const boost::json::value& answer, const std::string& class_name);

// Whether a vector's metadata satisfies the filter: string equality, every
// condition ("AND") or one ("OR").
bool MatchesFilter(const boost::json::object& metadata, const Filter& filter,
                   const std::string& mode);

// Where a Pinecone index host is reached: "https://" + host, or the host
// as given when it names "http://" (a local emulator).
std::string PineconeBaseURL(const std::string& conn_string);

}  // namespace pontrel::data_session::internal
