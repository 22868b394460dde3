// Promotion codes: the sale screen's look-up and the back office's list,
// create, edit and switch.
#include "internal/promotions/promotions_repo.h"

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/customers/customers_repo.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/sql_batch.h"
#include "internal/db/unique_violation.h"
#include "internal/promotions/promotions_repo.h"

namespace cv::promotions {

// These three are returned unwrapped so that callers can tell them from database failures, which
// are wrapped with the name of the operation.
const Error ErrPromotionCodeAlreadyExists("promotion code already exists");
const Error ErrPromotionCustomerNotFound("promotion customer not found");
const Error ErrPromotionNotFound("promotion not found");

// The numbered placeholders fix the binding order: ?1 is the code, ?2 the customer. With ?2 NULL
// the comparison is never true, so a sale without a customer finds only unreserved codes.
// datetime() brings stored times into the form of CURRENT_TIMESTAMP, which is UTC:
// '2026-03-14T09:00' becomes '2026-03-14 09:00:00', and the text comparison then orders correctly.
// Both ends are inclusive. A time that cannot be parsed gives NULL, and the row does not match.
const std::string_view kUsablePromotionWhere =
    "code = ?1 AND is_active = 1 AND (customer_id IS NULL OR customer_id = ?2) "
    "AND (starts_at IS NULL OR datetime(starts_at) <= CURRENT_TIMESTAMP) "
    "AND (ends_at IS NULL OR datetime(ends_at) >= CURRENT_TIMESTAMP) AND value > 0";

namespace {

// Checks a customer the promotion is to be reserved for, inside the write's
// transaction.
Status requireLiveCustomer(const Context& ctx, db::Querier& tx, std::string_view customer_id,
                           std::string_view context) {
  // Uses the caller's transaction, so the check and the write that follows belong together.
  auto live = customers::liveCustomerExists(ctx, tx, customer_id);
  if (!live) return Fail(Wrap(live.error(), context));
  if (!*live) return Fail(ErrPromotionCustomerNotFound);
  return Ok();
}

// The stored and the new values of an edit compared field by field (empty
// text standing for NULL); "customer_id" only when the customer is not kept.
PromotionChanges promotionDiff(bool keep_customer, const PromotionInput& stored, const PromotionInput& next) {
  // Only fields that differ are entered, so an edit that changes nothing gives an empty result. A
  // description going from empty to "Spring" is entered as the pair "" and "Spring".
  PromotionChanges out;
  auto text = [&](std::string_view field, const std::string& from, const std::string& to) {
    if (from != to) out.emplace(std::string(field), PromotionFieldChange{from, to});
  };
  text("type", stored.Type, next.Type);
  // Compared outside the text helper so that it enters the change as a number, not as text.
  if (stored.Value != next.Value) out.emplace("value", PromotionFieldChange{stored.Value, next.Value});
  text("description", stored.Description, next.Description);
  text("starts_at", stored.StartsAt, next.StartsAt);
  text("ends_at", stored.EndsAt, next.EndsAt);
  if (!keep_customer) text("customer_id", stored.CustomerID, next.CustomerID);
  return out;
}

}  // namespace

// Visiting the variant keeps the JSON type of each side: text stays a string and a number stays a
// number.
void to_json(nlohmann::json& j, const PromotionFieldChange& c) {
  auto value = [](const PromotionFieldValue& v) {
    return std::visit([](const auto& x) { return nlohmann::json(x); }, v);
  };
  j = nlohmann::json{{"from", value(c.From)}, {"to", value(c.To)}};
}

// Looks up a code for a sale. No matching row and a failed query both give nullopt, so a caller
// sees simply that no promotion applies.
std::optional<ActivePromotion> PromotionsRepo::FindActivePromo(const Context& ctx, db::Querier& q,
                                                               std::string_view customer_id,
                                                               std::string_view code) const {
  ActivePromotion p;
  // An empty customer is bound as NULL, which the condition relies on to leave out reserved codes.
  auto st = q.QueryRow(ctx, fmt::format("SELECT type, value FROM promotions WHERE {} LIMIT 1", kUsablePromotionWhere),
                       TrimUnicodeSpace(code), db::NullIfEmpty(customer_id))
                .Scan(p.Type, p.Value);
  if (!st || p.Value <= 0) return std::nullopt;
  // A row without a type counts as an amount.
  if (p.Type.empty()) p.Type = "amount";
  return p;
}

// Stores a new promotion, active from the start. The customer check and the insert share one
// transaction, and an early return leaves it without a commit.
Status PromotionsRepo::CreatePromotion(const Context& ctx, db::Querier& q, std::string_view code,
                                       const PromotionInput& in) const {
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "create promotion"));
  if (!in.CustomerID.empty()) {
    if (auto st = requireLiveCustomer(ctx, *tx, in.CustomerID, "create promotion"); !st) return st;
  }
  auto r = tx->Exec(ctx,
                    "INSERT INTO promotions (code, type, value, description, starts_at, ends_at, customer_id, "
                    "is_active) VALUES (?, ?, ?, ?, ?, ?, ?, 1)",
                    TrimUnicodeSpace(code), in.Type, in.Value, db::NullIfEmpty(in.Description),
                    db::NullIfEmpty(in.StartsAt), db::NullIfEmpty(in.EndsAt), db::NullIfEmpty(in.CustomerID));
  if (!r) {
    // There is no look-up for an existing code beforehand: the unique constraint decides, so two
    // creates at the same moment cannot both succeed.
    if (db::isUniqueViolation(r.error())) return Fail(ErrPromotionCodeAlreadyExists);
    return Fail(Wrap(r.error(), "create promotion"));
  }
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "create promotion"));
  return Ok();
}

// Edits a promotion and returns what changed. The old row is read, the customer checked and the
// new values written in one transaction, so the reported old values are those the update replaced.
Result<PromotionChanges> PromotionsRepo::UpdatePromotion(const Context& ctx, db::Querier& q, std::string_view code,
                                                         const PromotionInput& in) const {
  std::string_view c = TrimUnicodeSpace(code);
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "update promotion"));
  PromotionInput stored;
  // COALESCE turns NULL into empty text, the form the input uses; otherwise an unset field could
  // not be compared with an empty one.
  auto st = tx->QueryRow(ctx,
                         "SELECT type, value, COALESCE(description, ''), COALESCE(starts_at, ''), "
                         "COALESCE(ends_at, ''), COALESCE(customer_id, '') FROM promotions WHERE code = ?",
                         c)
                .Scan(stored.Type, stored.Value, stored.Description, stored.StartsAt, stored.EndsAt, stored.CustomerID);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return Fail(ErrPromotionNotFound);
    return Fail(Wrap(st.error(), "update promotion"));
  }
  // An unchanged customer is not checked again, so other fields can still be edited after that
  // customer is gone. With "7" stored, an input of "7" keeps it, "9" must be a live customer, and
  // an empty input removes the reservation without a check.
  const bool keep = in.KeepCustomer || in.CustomerID == stored.CustomerID;
  if (!keep && !in.CustomerID.empty()) {
    if (auto s = requireLiveCustomer(ctx, *tx, in.CustomerID, "update promotion"); !s) return Fail(s.error());
  }
  // When the customer is kept, its column is left out of the statement and stays exactly as
  // stored.
  auto r = keep ? tx->Exec(ctx,
                           "UPDATE promotions SET type = ?, value = ?, description = ?, starts_at = ?, ends_at = ? "
                           "WHERE code = ?",
                           in.Type, in.Value, db::NullIfEmpty(in.Description), db::NullIfEmpty(in.StartsAt),
                           db::NullIfEmpty(in.EndsAt), c)
                : tx->Exec(ctx,
                           "UPDATE promotions SET type = ?, value = ?, description = ?, starts_at = ?, ends_at = ?, "
                           "customer_id = ? WHERE code = ?",
                           in.Type, in.Value, db::NullIfEmpty(in.Description), db::NullIfEmpty(in.StartsAt),
                           db::NullIfEmpty(in.EndsAt), db::NullIfEmpty(in.CustomerID), c);
  if (!r) return Fail(Wrap(r.error(), "update promotion"));
  PromotionChanges changes = promotionDiff(keep, stored, in);
  // The changes are returned only after the commit, so a caller never records an edit that was not
  // saved.
  if (auto s = tx->Commit(); !s) return Fail(Wrap(s.error(), "update promotion"));
  return changes;
}

Status PromotionsRepo::SetPromotionActive(const Context& ctx, db::Querier& q, std::string_view code,
                                          bool active) const {
  auto r = q.Exec(ctx, "UPDATE promotions SET is_active = ? WHERE code = ?", active, TrimUnicodeSpace(code));
  if (!r) return Fail(Wrap(r.error(), "set promotion active"));
  // SQLite counts matched rows even when the value stays the same, so zero means an unknown code,
  // while switching on an already active promotion succeeds.
  if (r->rows_affected == 0) return Fail(Errorf("set promotion active: {} not found", code));
  return Ok();
}

Result<std::vector<PromotionAdmin>> PromotionsRepo::ListPromotionsForAdmin(const Context& ctx, db::Querier& q) const {
  // The left join keeps promotions that have no customer or whose customer row is gone; an inner
  // join would drop them from the list. Active ones come first, then by code.
  auto rows = q.Query(ctx,
                      "SELECT p.code, p.type, p.value, COALESCE(p.description, ''), COALESCE(p.starts_at, ''), "
                      "COALESCE(p.ends_at, ''), COALESCE(p.customer_id, ''), p.is_active, COALESCE(c.name, '') "
                      "FROM promotions p LEFT JOIN customers c ON c.id = p.customer_id "
                      "ORDER BY p.is_active DESC, p.code");
  if (!rows) return Fail(Wrap(rows.error(), "list promotions for admin"));
  std::vector<PromotionAdmin> out;
  while (rows->Next()) {
    PromotionAdmin p;
    int64_t active = 0;
    if (auto st = rows->Scan(p.Code, p.Type, p.Value, p.Description, p.StartsAt, p.EndsAt, p.CustomerID, active,
                             p.CustomerName);
        !st) {
      return Fail(Wrap(st.error(), "scan promotion admin"));
    }
    p.IsActive = active == 1;
    // An id such as "42" for which the join found no customer has an empty name, and is marked
    // here. An unreserved promotion has no id and is not.
    p.CustomerMissing = !p.CustomerID.empty() && p.CustomerName.empty();
    out.push_back(std::move(p));
  }
  // The loop also ends when reading fails, so this check keeps a partial list from being returned
  // as complete.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "iterate promotions for admin"));
  return out;
}

}  // namespace cv::promotions
