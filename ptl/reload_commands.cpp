/*
 * Builds the namespace and edge command trees of ptl and carries out their reload and status
 * actions against a control instance. A reload posts its target, takes the operation ID from the
 * answer and then either prints a hint with the answer's data or hands the ID to the polling
 * watch. The watch renders each changed answer as a text block and stops on a final status or at
 * the deadline. Status commands skip that rendering and print the data through the general
 * printer. Both trees share the same helpers, and the differences between them are passed in as
 * routes and error texts.
 */
#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ptl/actions.h"
#include "ptl/commands.h"
#include "ptl/printer.h"
#include "ptl/reload_watch.h"
#include "ptl/text.h"

namespace pontrel::ptl {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// The first status request comes one tick after the start, so `--watch --timeout 2` ends without a
// request: the deadline then falls on the first tick, and the deadline wins.
constexpr std::chrono::milliseconds kWatchTick{2000};

// Returns an empty string when the data is no object or has no such member; StartReload takes that
// as a missing ID.
std::string OperationId(const json::value& data) {
  if (!data.is_object()) return {};
  const json::value* id = data.get_object().if_contains("operation_id");
  return id == nullptr ? std::string() : PlainForm(*id);
}

// Complete means ended, not succeeded: "failed" and "timed_out" count too. Data without a status
// counts as still running, so the watch goes on until its deadline.
bool IsComplete(const json::value& data) {
  if (!data.is_object()) return false;
  const json::value* status = data.get_object().if_contains("status");
  if (status == nullptr) return false;
  const std::string s = PlainForm(*status);
  return s == "completed" || s == "failed" || s == "timed_out";
}

// A member of another type gets the fallback just as a missing one does: `"status": null` in an
// edges list shows as "unknown".
std::string StringOr(const json::object& item, std::string_view key, std::string fallback) {
  const json::value* v = item.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : fallback;
}

// Makes one table row. "edge-a" has 6 code points, so it gets 14 spaces of padding and then the
// separating space. A longer value pushes the later columns of its own row to the right.
std::string EdgeLine(const std::string& id, const std::string& status, const std::string& message) {
  std::string out;
  // "%-20s %-15s %-30s\n": padded, never cut.
  // Widths count code points, as for every table of ptl.
  const auto pad = [&](const std::string& s, size_t width) {
    out += s;
    const size_t n = CodePointCount(s);
    // The comparison also guards the subtraction: both are unsigned, so 20 - 27 would wrap to a
    // huge count for append.
    if (n < width) out.append(width - n, ' ');
  };
  pad(id, 20);
  out += ' ';
  pad(status, 15);
  out += ' ';
  pad(message, 30);
  return out + "\n";
}

// An edge's reload phase: the server sends the protocol's phase number.
std::string PhaseText(const json::object& edge) {
  // The position in this list is the phase number, 4 being "ready" and 5 "failed". The order must
  // follow the protocol, and the bound of 6 in the check below must follow the length of the list.
  static constexpr const char* kPhases[] = {"pong",    "pull_started", "updating",
                                            "updated", "ready",        "failed"};
  const json::value* phase = edge.if_contains("current_phase");
  if (phase == nullptr || phase->is_null()) return "unknown";
  // A number outside the list, such as 9 from a newer server, falls through and is shown as it
  // came instead of indexing past the end.
  if (phase->is_int64() && phase->get_int64() >= 0 && phase->get_int64() < 6)
    return kPhases[phase->get_int64()];
  return PlainForm(*phase);
}

// The rows of the per-edge table: from an "edges" list, or from the
// server's "edge_status" object keyed by edge ID (in key order).
std::vector<std::string> EdgeRows(const json::object& data, bool& has_table) {
  std::vector<std::string> rows;
  // Reported apart from the rows, because an empty edge list still gets a table heading while data
  // without edge states gets no table.
  has_table = false;
  // An "edges" array wins over "edge_status". If "edges" is present but not an array, the object
  // form is still tried.
  if (const json::value* edges = data.if_contains("edges"); edges != nullptr && edges->is_array()) {
    has_table = true;
    for (const json::value& item : edges->get_array()) {
      if (!item.is_object()) continue;
      const json::object& edge = item.get_object();
      rows.push_back(EdgeLine(StringOr(edge, "edge_id", ""), StringOr(edge, "status", "unknown"),
                              StringOr(edge, "message", "")));
    }
    return rows;
  }
  const json::value* states = data.if_contains("edge_status");
  if (states == nullptr || !states->is_object()) return rows;
  has_table = true;
  // Holds pointers into `data` to avoid copying the states, so the list must not outlive it.
  // Sorting is needed because a JSON object iterates in its own member order, not by key.
  std::vector<std::pair<std::string, const json::value*>> sorted;
  for (const auto& member : states->get_object())
    sorted.emplace_back(std::string(member.key()), &member.value());
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, value] : sorted) {
    if (!value->is_object()) continue;
    const json::object& edge = value->get_object();
    // The object's key stands in when the state carries no edge_id of its own. The sort goes by
    // that key even if edge_id differs.
    rows.push_back(EdgeLine(StringOr(edge, "edge_id", key), PhaseText(edge),
                            StringOr(edge, "error_message", "")));
  }
  return rows;
}

// Shared by both reload commands; `is_namespace` picks the body member, the route and the texts.
// It relies on the argument rules of the commands: args[0] exists because the namespace form
// accepts exactly one argument.
Result<void> StartReload(Session& session, const Invocation& inv, bool is_namespace) {
  const int64_t timeout = IntFlag(inv, "timeout");
  json::object body;
  if (is_namespace) {
    body["target_namespace"] = inv.args[0];
  } else {
    json::array edges;
    for (const std::string& edge : inv.args) edges.emplace_back(edge);
    body["target_edges"] = std::move(edges);
  }
  body["timeout_seconds"] = timeout;
  body["initiated_by"] = "ptl-cli";
  // MakeRequest gets the address of this value, so it has to be a named object that lives through
  // the call.
  const json::value value(std::move(body));
  auto response = Wrapped(
      session.client.MakeRequest(
          "POST", is_namespace ? "/api/v1/namespace/reload" : "/api/v1/edge/reload", &value),
      is_namespace ? "failed to initiate namespace reload" : "failed to initiate edge reload");
  if (!response) return std::unexpected(response.error());
  // Edge answers without data are caught by the ID check below and so fail with a different text.
  if (is_namespace && response->data.is_null()) return Fail("invalid response from server");
  const std::string id = OperationId(response->data);
  // Without an ID there is neither a status path to poll nor a command to suggest.
  if (id.empty()) return Fail("missing operation_id in response");
  session.out << "✅ " << (is_namespace ? "Reload operation initiated: " : "Edge reload operation initiated: ")
              << id << "\n";
  // The same timeout goes to the server in the body and limits the watch here. Watching replaces
  // both the hint and the data listing.
  if (BoolFlag(inv, "watch")) return WatchReloadOperation(session, id, timeout, kWatchTick);
  session.out << "\nTo monitor progress, run: ptl " << (is_namespace ? "namespace" : "edge")
              << " status " << id << "\n";
  return PrintData(session, response->data);
}

// Without an argument it reads the list endpoint. With one it puts the ID between the prefix and
// "/status", as in /api/v1/edge/reload/op-9/status, which is why the prefixes end in a slash.
Result<void> ShowStatus(Session& session, const Invocation& inv, std::string_view list_endpoint,
                        std::string_view list_context, std::string_view operation_prefix) {
  Result<APIResponse> response =
      inv.args.empty()
          ? Wrapped(session.client.MakeRequest("GET", list_endpoint), list_context)
          : Wrapped(session.client.MakeRequest("GET", IdPath(operation_prefix, inv.args[0], "/status")),
                    "failed to get operation status");
  if (!response) return std::unexpected(response.error());
  return PrintData(session, response->data);
}

// StartReload looks these flags up by name, so a command using it has to carry both. Defaults are
// written as text, also for the integer.
std::vector<Flag> ReloadFlags() {
  return {{.name = "timeout", .type = Flag::Type::kInt, .default_value = "300",
           .help = "operation timeout in seconds"},
          {.name = "watch", .type = Flag::Type::kBool, .default_value = "false",
           .help = "watch reload progress in real-time"}};
}

}  // namespace

std::string ReloadStatusText(const json::value& data) {
  std::string out = "\n📊 Reload Status:\n";
  if (!data.is_object()) return out + json::serialize(data) + "\n";
  const json::object& op = data.get_object();
  // The order of the lines is fixed here and does not depend on the order in the answer.
  for (const auto& [key, label] : {std::pair{"operation_id", "Operation ID: "},
                                   std::pair{"status", "Status: "},
                                   std::pair{"message", "Message: "}}) {
    const json::value* v = op.if_contains(key);
    if (v != nullptr && v->is_string()) out += label + std::string(v->get_string()) + "\n";
  }
  bool has_table = false;
  const std::vector<std::string> rows = EdgeRows(op, has_table);
  if (!has_table) return out;
  out += "\nEdge Status:\n";
  // The heading goes through the same padding as the rows, so the columns stay aligned if a width
  // changes.
  out += EdgeLine("Edge ID", "Status", "Message");
  out += EdgeLine("-------", "------", "-------");
  for (const std::string& row : rows) out += row;
  return out;
}

Result<void> WatchReloadOperation(Session& session, const std::string& operation_id,
                                  int64_t timeout_seconds, std::chrono::milliseconds tick) {
  session.out << "\n🔄 Monitoring reload operation: " << operation_id
              << "\nPress Ctrl+C to stop monitoring\n\n";
  session.out.flush();
  const Clock::time_point start = Clock::now();
  // A negative timeout is raised to zero, which puts the deadline at the start and ends the watch
  // before any request.
  const Clock::time_point deadline =
      start + std::chrono::seconds(std::max<int64_t>(timeout_seconds, 0));
  Clock::time_point next_tick = start + tick;
  std::optional<json::value> last_printed;
  const std::string path = IdPath("/api/v1/namespace/reload/", operation_id, "/status");
  while (true) {
    // Checked before sleeping, so no request starts at or after the deadline's tick. With 300
    // seconds and a 2 second tick, the last request goes out at 298 and the watch ends at 300.
    if (deadline <= next_tick) {
      std::this_thread::sleep_until(deadline);
      session.out << "\n⏰ Monitoring timeout reached\n";
      return {};
    }
    // The next tick is set before the request, so request time counts towards the wait: after a
    // request of 0.5 seconds, a 2 second tick leaves 1.5 seconds of sleep.
    std::this_thread::sleep_until(next_tick);
    // Ticks missed while a request was slow are dropped.
    next_tick = std::max(next_tick + tick, Clock::now());
    auto response = session.client.MakeRequest("GET", path);
    // A failure leaves last_printed alone, so an unchanged status after it is not printed again.
    if (!response) {
      session.out << "❌ Error getting status: " << response.error().message << "\n";
      session.out.flush();
      continue;
    }
    if (response->data.is_null()) continue;
    // Compares the whole data, not the rendered text: a change in a member that the block does not
    // show prints the block again.
    if (last_printed && *last_printed == response->data) continue;
    session.out << ReloadStatusText(response->data);
    session.out.flush();
    // Tested after printing, so the final state is shown first. A reload that ended as "failed"
    // also returns without error here.
    if (IsComplete(response->data)) {
      session.out << "\n✅ Reload operation completed!\n";
      return {};
    }
    last_printed = std::move(response->data);
  }
}

Command NewNamespaceCommand() {
  Command ns{.use = "namespace",
             .aliases = {"ns"},
             .short_help = "Manage hub-and-spoke namespace operations",
             .long_help =
                 "Control and monitor edge instances by namespace in hub-and-spoke deployments.\n"
                 "\n"
                 "Namespace operations allow you to coordinate distributed configuration "
                 "reloads,\n"
                 "monitor edge instance status, and manage namespace-specific deployments.\n"
                 "\n"
                 "This command is only available when connected to a control instance (hub "
                 "mode)."};
  ns.children.push_back(
      {.use = "reload <namespace|all>",
       .short_help = "Reload configuration for all edges in namespace",
       .long_help = "Trigger configuration reload for all edge instances in the specified "
                    "namespace.\n"
                    "\n"
                    "This command will:\n"
                    "1. Send reload requests to all connected edges in the namespace\n"
                    "2. Monitor reload progress in real-time\n"
                    "3. Report the final status of each edge instance\n"
                    "\n"
                    "Use \"all\" to reload all edges across all namespaces.\n"
                    "Use specific namespace name to reload only edges in that namespace.\n"
                    "\n"
                    "Examples:\n"
                    "  ptl namespace reload tenant-a    # Reload all edges in tenant-a namespace\n"
                    "  ptl namespace reload all         # Reload all edges across all namespaces\n"
                    "  ptl namespace reload \"\"          # Reload all edges in global namespace",
       .flags = ReloadFlags(),
       .args = {ArgRule::Kind::kExactly, 1},
       .action = [](Session& session, const Invocation& inv) {
         // An empty argument still counts as one and is sent on as an empty target_namespace.
         return StartReload(session, inv, true);
       }});
  ns.children.push_back(
      {.use = "status [operation-id]",
       .short_help = "Show namespace reload operation status",
       .long_help = "Display the status of namespace reload operations.\n"
                    "\n"
                    "Without operation-id: Shows all active reload operations\n"
                    "With operation-id: Shows detailed status of a specific operation including "
                    "per-edge progress",
       .args = {ArgRule::Kind::kAtMost, 1},
       .action = [](Session& session, const Invocation& inv) {
         return ShowStatus(session, inv, "/api/v1/namespace/reload/operations",
                           "failed to get reload operations", "/api/v1/namespace/reload/");
       }});
  return ns;
}

Command NewEdgeCommand() {
  Command edge{.use = "edge",
               .short_help = "Manage individual edge instances",
               .long_help = "Control and monitor individual edge instances in hub-and-spoke "
                            "deployments."};
  edge.children.push_back(
      {.use = "reload <edge-id> [edge-id...]",
       .short_help = "Reload configuration for specific edge instances",
       .long_help = "Trigger configuration reload for specific edge instances.\n"
                    "\n"
                    "This allows targeted reloads without affecting all edges in a namespace.\n"
                    "\n"
                    "Examples:\n"
                    "  ptl edge reload edge-1              # Reload single edge\n"
                    "  ptl edge reload edge-1 edge-2 edge-3  # Reload multiple edges",
       .flags = ReloadFlags(),
       .args = {ArgRule::Kind::kAtLeast, 1},
       .action = [](Session& session, const Invocation& inv) {
         // The argument rule of at least one keeps target_edges from being sent empty.
         return StartReload(session, inv, false);
       }});
  edge.children.push_back(
      {.use = "status [operation-id]",
       .short_help = "Show edge instance status",
       .long_help = "Display status of edge instances and reload operations.\n"
                    "\n"
                    "Without operation-id: Shows all connected edge instances\n"
                    "With operation-id: Shows detailed status of a specific reload operation",
       .args = {ArgRule::Kind::kAtMost, 1},
       .action = [](Session& session, const Invocation& inv) {
         // The two forms read different things: the list comes from the edge status route, while
         // an ID is looked up among the reload operations.
         return ShowStatus(session, inv, "/api/v1/edge/status", "failed to get edge status",
                           "/api/v1/edge/reload/");
       }});
  return edge;
}

}  // namespace pontrel::ptl
