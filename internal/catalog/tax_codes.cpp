// Tax codes.
#include "internal/catalog/tax_codes.h"

#include "catimport/catalogrules/catalogrules.h"
#include "internal/base/text.h"
#include "internal/catalog/catalog_internal.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/errors.h"
#include "internal/catalog/received_name.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/retired_name.h"
#include "internal/db/sql_reads.h"
#include "internal/db/unique_violation.h"
#include "internal/db/uuid.h"
#include "internal/taxrate/taxrate.h"

namespace cv::catalog {

namespace {

// Both lists come out highest rate first, then by stored name. The active list fixes the flag at 1
// because its WHERE clause already guarantees it, while the full list reads it from the row. The
// context string only labels errors, so a failure tells which of the two lists was asked for.
Result<std::vector<TaxCodeView>> listTaxCodes(const Context& ctx, db::Querier& db, bool all) {
  std::string_view context = all ? "list all tax codes" : "list tax codes";
  auto rows = db.Query(ctx, all ? "SELECT id, name, rate_basis_points, takeaway_rate_basis_points, is_active = 1 "
                                  "FROM tax_codes ORDER BY rate_basis_points DESC, name"
                                : "SELECT id, name, rate_basis_points, takeaway_rate_basis_points, 1 "
                                  "FROM tax_codes WHERE is_active = 1 ORDER BY rate_basis_points DESC, name");
  if (!rows) return Fail(Wrap(rows.error(), context));
  std::vector<TaxCodeView> out;
  while (rows->Next()) {
    TaxCodeView v;
    if (auto st = rows->Scan(v.ID, v.Name, v.RateBP, v.TakeawayRateBP, v.IsActive); !st) {
      return Fail(Wrap(st.error(), "scan tax code"));
    }
    // Retired codes can carry an ending built from their id: "Old~t3" with id "t3" is shown as
    // "Old". The scan has to fill v.ID first. Sorting was done in SQL on the stored name, so the
    // ending can still affect the order among equal rates.
    if (all) v.Name = db::stripRetireMangle(v.Name, v.ID);
    out.push_back(std::move(v));
  }
  // The loop stops on a read error as well as at the last row. Without this check a cut-off list
  // would be returned as a complete one.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), context));
  return out;
}

// An absent takeaway rate is valid, but a present one must meet the same limits as the main rate.
// A takeaway of 0 is a real rate and is not treated as absent.
Status validateRates(int64_t rate_bp, const std::optional<int64_t>& takeaway_bp) {
  if (auto st = validateTaxRateBP(rate_bp); !st) return st;
  if (takeaway_bp) return validateTaxRateBP(*takeaway_bp);
  return Ok();
}

// Looks a code up by its exact rate pair. There is no filter on is_active, so a retired code is
// found too, and where several codes share the pair the lowest id wins, which keeps repeated
// imports on the same code.
Result<std::optional<std::string>> findTaxCode(const Context& ctx, db::Querier& q, int64_t rate_bp,
                                               const std::optional<int64_t>& takeaway_bp) {
  // IS rather than = is needed for the takeaway column: in SQL, NULL = NULL is not true, so a code
  // without a takeaway rate would never be found. With IS, 2000 and no takeaway matches only rows
  // whose takeaway is NULL, and 2000 with 700 matches only that pair.
  auto id = db::QueryOptional<std::string>(ctx, q,
                                           "SELECT id FROM tax_codes WHERE rate_basis_points = ? "
                                           "AND takeaway_rate_basis_points IS ? ORDER BY id LIMIT 1",
                                           rate_bp, takeaway_bp);
  if (!id) return Fail(Wrap(id.error(), "find tax code"));
  return id;
}

}  // namespace

// Returns the existing code for the rate pair or inserts an active one with a generated name.
// Created tells the caller which happened. The rates are checked before the lookup, so an
// out-of-range pair fails even if such a row were stored.
Result<FoundTaxCode> findOrCreateTaxCodeExec(const Context& ctx, db::Querier& q, int64_t rate_bp,
                                             std::optional<int64_t> takeaway_bp) {
  if (auto st = validateRates(rate_bp, takeaway_bp); !st) return Fail(st.error());
  auto found = findTaxCode(ctx, q, rate_bp, takeaway_bp);
  if (!found) return Fail(found.error());
  if (*found) return FoundTaxCode{std::move(**found), false};
  // The name is derived from the rates alone: 550 with takeaway 0 gives "Imported 5.5% (takeaway
  // 0%)", and 1900 without one gives "Imported 19%". The same pair therefore yields the same name,
  // which matters when the insert below meets a unique name.
  std::string name = takeaway_bp ? fmt::format("Imported {}% (takeaway {}%)", taxrate::FormatPercent(rate_bp),
                                               taxrate::FormatPercent(*takeaway_bp))
                                 : fmt::format("Imported {}%", taxrate::FormatPercent(rate_bp));
  auto id = db::NewUUID();
  if (!id) return Fail(Wrap(id.error(), "create tax code"));
  auto r = q.Exec(ctx,
                  "INSERT INTO tax_codes (id, name, rate_basis_points, takeaway_rate_basis_points, is_active) "
                  "VALUES (?, ?, ?, ?, 1)",
                  *id, name, rate_bp, takeaway_bp);
  if (r) return FoundTaxCode{std::move(*id), true};
  // A concurrent import may have made the same code meanwhile.
  auto again = findTaxCode(ctx, q, rate_bp, takeaway_bp);
  // If the second lookup finds nothing, the insert failed for another reason, such as a code named
  // "Imported 19%" that has a different rate. The insert's own error is then reported, even when
  // the second lookup failed as well.
  if (again && *again) return FoundTaxCode{std::move(**again), false};
  return Fail(Wrap(r.error(), "create tax code"));
}

Result<std::vector<TaxCodeView>> CatalogRepo::ListTaxCodes(const Context& ctx, db::Querier& q) const {
  return listTaxCodes(ctx, q, false);
}

Result<std::vector<TaxCodeView>> CatalogRepo::ListAllTaxCodes(const Context& ctx, db::Querier& q) const {
  return listTaxCodes(ctx, q, true);
}

// Retired codes are returned too, with IsActive false and the retirement ending taken off the
// name. Only a missing row becomes ErrTaxCodeNotFound; other read failures keep their cause.
Result<TaxCodeView> CatalogRepo::GetTaxCode(const Context& ctx, db::Querier& q, std::string_view id) const {
  TaxCodeView v;
  auto st = q.QueryRow(ctx,
                       "SELECT id, name, rate_basis_points, takeaway_rate_basis_points, is_active = 1 "
                       "FROM tax_codes WHERE id = ?",
                       id)
                .Scan(v.ID, v.Name, v.RateBP, v.TakeawayRateBP, v.IsActive);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return Fail(ErrTaxCodeNotFound);
    return Fail(Wrap(st.error(), "get tax code"));
  }
  v.Name = db::stripRetireMangle(v.Name, v.ID);
  return v;
}

// Stores the name as CheckCatalogName returns it, not as it was passed in, and returns the new id.
// A name clash is detected by the insert itself, so there is no gap between a check and the write.
Result<std::string> CatalogRepo::CreateTaxCode(const Context& ctx, db::Querier& q, std::string_view name,
                                               int64_t rate_bp, std::optional<int64_t> takeaway_bp) const {
  auto checked = catalogrules::CheckCatalogName(name);
  if (!checked) return Fail(checked.error());
  if (auto st = validateRates(rate_bp, takeaway_bp); !st) return Fail(st.error());
  auto id = db::NewUUID();
  if (!id) return Fail(Wrap(id.error(), "create tax code"));
  auto r = q.Exec(ctx,
                  "INSERT INTO tax_codes (id, name, rate_basis_points, takeaway_rate_basis_points, is_active) "
                  "VALUES (?, ?, ?, ?, 1)",
                  *id, *checked, rate_bp, takeaway_bp);
  if (!r) {
    if (db::isUniqueViolation(r.error())) return Fail(ErrTaxCodeNameExists);
    return Fail(Wrap(r.error(), "create tax code"));
  }
  return id;
}

// Replaces all four columns at once: passing no takeaway rate writes NULL and so removes a stored
// one. SaveTaxCode is the way to change single fields. The name must pass the full check here even
// when it is unchanged.
Status CatalogRepo::UpdateTaxCode(const Context& ctx, db::Querier& q, std::string_view id, std::string_view name,
                                  int64_t rate_bp, std::optional<int64_t> takeaway_bp, bool active) const {
  auto checked = catalogrules::CheckCatalogName(name);
  if (!checked) return Fail(checked.error());
  if (auto st = validateRates(rate_bp, takeaway_bp); !st) return st;
  auto r = q.Exec(ctx,
                  "UPDATE tax_codes SET name = ?, rate_basis_points = ?, takeaway_rate_basis_points = ?, "
                  "is_active = ? WHERE id = ?",
                  *checked, rate_bp, takeaway_bp, active, id);
  if (!r) {
    if (db::isUniqueViolation(r.error())) return Fail(ErrTaxCodeNameExists);
    return Fail(Wrap(r.error(), "update tax code"));
  }
  // SQLite counts the rows the WHERE clause matched, even when the new values equal the old ones.
  // Zero therefore means the id is unknown, not that nothing changed.
  if (r->rows_affected == 0) return Fail(ErrTaxCodeNotFound);
  return Ok();
}

Result<FoundTaxCode> CatalogRepo::FindOrCreateTaxCode(const Context& ctx, db::Querier& q, int64_t rate_bp,
                                                      std::optional<int64_t> takeaway_bp) const {
  return findOrCreateTaxCodeExec(ctx, q, rate_bp, takeaway_bp);
}

// Rewrites the starting rows in one transaction, so a refused name or a failed update leaves none
// of them half changed. The rates are checked up front, before the transaction is opened.
Status CatalogRepo::SetStartingTaxCodes(const Context& ctx, db::Querier& q, const StartingTaxCodes& codes) const {
  // Without a reduced rate the reduced code takes the standard rate and is switched off below.
  // With a standard rate of 2500 and no reduced one, the reduced row ends up at 2500 and inactive,
  // so it still holds a valid rate.
  const int64_t reduced_rate = codes.ReducedRateBP.value_or(codes.StandardRateBP);
  if (auto st = validateRates(codes.StandardRateBP, reduced_rate); !st) return st;
  struct Row {
    std::string_view id;
    std::string_view name;
    int64_t rate;
    bool active;
  };
  const Row rows[] = {{kStandardTaxCodeID, codes.StandardName, codes.StandardRateBP, true},
                      {kReducedTaxCodeID, codes.ReducedName, reduced_rate, codes.ReducedRateBP.has_value()}};
  return db::InTx(ctx, q, [&](db::Querier& t) -> Status {
    // An empty name skips the check and reaches the SQL as '', which the CASE reads as "keep the
    // stored name".
    for (const Row& row : rows) {
      std::string name;
      if (!row.name.empty()) {
        auto checked = catalogrules::CheckCatalogName(row.name);
        if (!checked) return Fail(checked.error());
        name = std::move(*checked);
      }
      // A name already held by another code is skipped instead of breaking the unique constraint,
      // and the rate and active flag are still written. The standard row goes first: if both new
      // names were "VAT", it would take the name and the reduced row would keep its old one.
      auto r = t.Exec(ctx,
                      "UPDATE tax_codes SET name = CASE WHEN ?1 = '' OR EXISTS (SELECT 1 FROM tax_codes o "
                      "WHERE o.name = ?1 AND o.id <> ?4) THEN name ELSE ?1 END, rate_basis_points = ?2, "
                      "takeaway_rate_basis_points = NULL, is_active = ?3 WHERE id = ?4",
                      name, row.rate, row.active, row.id);
      if (!r) return Fail(Wrap(r.error(), fmt::format("set starting tax code {}", row.id)));
    }
    if (codes.ZeroName.empty()) return Ok();
    // The zero-rated code keeps its rate and whether it is on; only its name
    // follows the country, as the other two codes' names do.
    auto zero = catalogrules::CheckCatalogName(codes.ZeroName);
    if (!zero) return Fail(zero.error());
    // The row is renamed only while its rate is still 0 and no other code has the name. Otherwise
    // the update matches nothing, which counts as success.
    auto r = t.Exec(ctx,
                    "UPDATE tax_codes SET name = ?1 WHERE id = ?2 AND rate_basis_points = 0 AND NOT EXISTS "
                    "(SELECT 1 FROM tax_codes o WHERE o.name = ?1 AND o.id <> ?2)",
                    *zero, kZeroTaxCodeID);
    if (!r) return Fail(Wrap(r.error(), "set the zero-rated code's name"));
    return Ok();
  });
}

// Saves a partial change: checks the request, loads the stored row, lays the given fields over it,
// then writes the whole row back. Load and write are separate statements, so a caller that needs
// them to be atomic passes a transaction as q.
Result<TaxCodeSaveResult> CatalogRepo::SaveTaxCode(const Context& ctx, db::Querier& q, const TaxRateRefused& refused,
                                                   const TaxCodeSave& req) const {
  std::string id(TrimUnicodeSpace(req.ID));
  if (id.empty()) return Fail(Error("missing id"));
  if (req.Name && TrimUnicodeSpace(*req.Name).empty()) return Fail(Error("the tax code name must not be blank"));
  for (const auto& rate : {req.RateBP, req.TakeawayBP}) {
    if (rate && !validateTaxRateBP(*rate)) return Fail(ErrTaxRateOutOfRange);
  }
  if (req.ClearTakeaway && req.TakeawayBP) return Fail(Error("a takeaway rate cannot be both set and cleared"));

  // These defaults serve a new code: no takeaway rate and active unless the request says
  // otherwise. For an existing code the scan overwrites all four.
  struct Row {
    std::string name;
    int64_t rate = 0;
    std::optional<int64_t> takeaway;
    bool active = true;
  } row;
  TaxCodeSaveResult result;
  std::optional<std::string> stored_name;
  auto st = q.QueryRow(ctx,
                       "SELECT name, rate_basis_points, takeaway_rate_basis_points, is_active = 1 "
                       "FROM tax_codes WHERE id = ?",
                       id)
                .Scan(row.name, row.rate, row.takeaway, row.active);
  // Sorts the load into four outcomes: found, failed, unknown without permission to create, and
  // unknown with it. Creating needs a name and a rate because there is no stored value to fall
  // back on; a missing takeaway rate or active flag has a default.
  if (st) {
    stored_name = row.name;
  } else if (!Is(st.error(), db::ErrNoRows)) {
    return Fail(Wrap(st.error(), "save tax code: load"));
  } else if (!req.Create) {
    return Fail(ErrTaxCodeNotFound);
  } else if (!req.Name || !req.RateBP) {
    return Fail(Error("a new tax code needs a name and a rate"));
  } else {
    result.Created = true;
  }

  if (req.Name) {
    // The stored name is passed along so that a client can send it back unchanged even if it would
    // not pass as a new name. For a new code stored_name is empty and that allowance does not
    // arise.
    auto checked = checkReceivedName(stored_name, *req.Name);
    if (!checked) return Fail(checked.error());
    row.name = std::move(*checked);
    result.Changed.push_back("name");
  }
  if (req.RateBP) {
    row.rate = *req.RateBP;
    result.Changed.push_back("rate_basis_points");
  }
  if (req.TakeawayBP || req.ClearTakeaway) {
    // A request that both sets and clears was refused above, so when ClearTakeaway is set
    // TakeawayBP is empty and this assignment stores NULL.
    row.takeaway = req.TakeawayBP;
    result.Changed.push_back("takeaway_rate_basis_points");
  }
  if (req.Active) {
    row.active = *req.Active;
    result.Changed.push_back("active");
  }
  // A takeaway rate equal to the rate says nothing the rate does not.
  if (row.takeaway && *row.takeaway == row.rate) row.takeaway.reset();
  // An empty function means no country rule applies. Otherwise the merged pair is tested on any
  // save, including one that only changes the name.
  if (refused && refused(row.rate, row.takeaway))
    return Fail(Error("this tax rate is not allowed in the shop's country"));

  auto r = result.Created
               ? q.Exec(ctx,
                        "INSERT INTO tax_codes (id, name, rate_basis_points, takeaway_rate_basis_points, is_active) "
                        "VALUES (?, ?, ?, ?, ?)",
                        id, row.name, row.rate, row.takeaway, row.active)
               : q.Exec(ctx,
                        "UPDATE tax_codes SET name = ?, rate_basis_points = ?, takeaway_rate_basis_points = ?, "
                        "is_active = ? WHERE id = ?",
                        row.name, row.rate, row.takeaway, row.active, id);
  if (!r) {
    if (db::isUniqueViolation(r.error())) return Fail(ErrTaxCodeNameExists);
    return Fail(Wrap(r.error(), "save tax code"));
  }
  result.Name = std::move(row.name);
  return result;
}

}  // namespace cv::catalog
