/*
 * Stores model prices and looks them up by key, by model name, or by name and vendor. The lookups
 * share Load, which skips deleted rows, and the writes share Update, where an ID of 0 means
 * insert. GetOrCreateByModelName joins the two halves.
 */
#include "models/store/model_prices.h"

#include "models/store/internal.h"
#include "platform/time/time.h"

namespace pontrel::models::store {
namespace {

using platform::sql::Row;
using platform::sql::Value;
namespace in = internal;

// `condition` becomes part of the SQL and must be constant text, with one placeholder for each
// entry of `args`, in order.
Status Load(Executor& db, std::string_view condition, std::span<const Value> args,
            ModelPrice& price) {
  bool found = false;
  Status s = db.Select(
      platform::sql::Sql("SELECT id, created_at, updated_at, model_name, vendor, cpt, cpit, "
                         "cache_write_pt, cache_read_pt, currency FROM model_prices WHERE " +
                         std::string(condition) + " AND deleted_at IS NULL ORDER BY id LIMIT 1"),
      args, [&](const Row& r) -> Status {
        // The row is read into a fresh record and moved out at the end, so nothing the caller's
        // price held before survives a hit. The column numbers follow the SELECT list above.
        ModelPrice p;
        p.ID = static_cast<uint64_t>(r.Int64(0));
        p.CreatedAt = in::ReadTime(r, 1);
        p.UpdatedAt = in::ReadTime(r, 2);
        p.model_name = r.Text(3);
        p.vendor = r.Text(4);
        p.cpt = r.Double(5);
        p.cpit = r.Double(6);
        p.cache_write_pt = r.Double(7);
        p.cache_read_pt = r.Double(8);
        p.currency = r.Text(9);
        price = std::move(p);
        found = true;
        return {};
      });
  if (!s) return s;
  if (!found) return Fail(in::RecordNotFound());
  return {};
}

}  // namespace

Status Create(Executor& db, ModelPrice& p) {
  // Makes Update insert a new row, even for a record that was loaded from the store.
  p.ID = 0;
  return Update(db, p);
}

Status Update(Executor& db, ModelPrice& p) {
  Time now = platform::time::Now();
  p.UpdatedAt = now;
  if (p.ID == 0) {
    p.CreatedAt = now;
    const auto args = in::Values(p.CreatedAt, p.UpdatedAt, p.model_name, p.vendor, p.cpt, p.cpit,
                                 p.cache_write_pt, p.cache_read_pt, p.currency);
    auto id = in::InsertReturningId(
        db,
        "INSERT INTO model_prices (created_at, updated_at, model_name, vendor, cpt, cpit, "
        "cache_write_pt, cache_read_pt, currency) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        args);
    if (!id) return Fail(id.error());
    p.ID = *id;
    return {};
  }
  auto r = db.Exec(
      "UPDATE model_prices SET updated_at = ?, model_name = ?, vendor = ?, cpt = ?, cpit = ?, "
      "cache_write_pt = ?, cache_read_pt = ?, currency = ? WHERE id = ?",
      p.UpdatedAt, p.model_name, p.vendor, p.cpt, p.cpit, p.cache_write_pt, p.cache_read_pt,
      p.currency, p.ID);
  if (!r) return Fail(r.error());
  return {};
}

Status Delete(Executor& db, ModelPrice& p) { return in::SoftDelete(db, "model_prices", p.ID); }

Status Get(Executor& db, uint64_t id, ModelPrice& p) {
  const auto args = in::Values(id);
  return Load(db, "id = ?", args, p);
}

// One model can have a price per vendor; Load then gives the row with the lowest id.
Status GetByModelName(Executor& db, std::string_view model_name, ModelPrice& p) {
  const auto args = in::Values(model_name);
  return Load(db, "model_name = ?", args, p);
}

Status GetByModelNameAndVendor(Executor& db, std::string_view model_name,
                               std::string_view vendor, ModelPrice& p) {
  const auto args = in::Values(model_name, vendor);
  return Load(db, "model_name = ? AND vendor = ?", args, p);
}

Status GetOrCreateByModelName(Executor& db, std::string_view model_name, ModelPrice& p) {
  Status found = GetByModelName(db, model_name, p);
  // Returns both a hit and a real failure. Only not-found goes on to the insert, so a database
  // error never leads to a new price.
  if (found || !IsNotFound(found.error())) return found;
  // Load leaves `p` alone when it finds nothing, so the caller's vendor is still set and goes into
  // the new row.
  p.model_name = std::string(model_name);
  p.cpt = p.cpit = p.cache_write_pt = p.cache_read_pt = 0;
  p.currency = "USD";
  return Create(db, p);
}

}  // namespace pontrel::models::store
