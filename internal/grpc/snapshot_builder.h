#pragma once
// The control side's writer of configuration snapshots: what an edge of a
// namespace receives at registration, from GetFullConfiguration and when it
// asks on its stream.
//
// A snapshot holds the active LLMs, apps, filters and plugins and the model
// prices of the namespace and the global ones (an empty namespace gets the
// global rows only), each with the ids of its links. Credentials and API
// tokens travel only as ids inside their apps; model routers, tools,
// datasources, OAuth clients and access tokens are never filled.
//
// Every list is in ascending id order, except a plugin's `llm_ids`, which
// keep the links' order_index order (ties by id): the edge runs plugins in
// that order. An app carries its spend in the current budget period, in
// whole currency units. `checksum` is SHA-256 (lower-case hex) over the
// snapshot's deterministic serialisation with `version`, `snapshot_time` and
// `checksum` cleared, so two snapshots of unchanged rows carry the same
// checksum although their versions differ.
//
// Stateless: each call reads the database afresh, outside any transaction;
// safe to call from many threads. The calls block.

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/sql/database.h"
#include "proto/common.pb.h"

namespace pontrel::internal::grpc {

// Fails with "failed to query LLMs: ...", "failed to query Apps: ...",
// "failed to query Filters: ...", "failed to query Plugins: ..." or
// "failed to query ModelPrices: ..." when a main query fails; a failing
// relation query is logged and leaves that relation's id lists empty.
Result<::pontrel::ConfigurationSnapshot> BuildConfigurationSnapshot(platform::sql::Executor& db,
                                                                     std::string_view ns);

// The checksum described above, for a snapshot in any state.
std::string SnapshotChecksum(const ::pontrel::ConfigurationSnapshot& snapshot);

}  // namespace pontrel::internal::grpc
