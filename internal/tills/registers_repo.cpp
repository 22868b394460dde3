// Registers (till drawers), the registers of enrolling tills, and the
// start-up defaults that let a fresh till sell at once.
#include "internal/tills/registers_repo.h"

#include "catimport/catalogrules/catalogrules.h"
#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/db/retired_name.h"
#include "internal/db/sql_batch.h"
#include "internal/db/unique_violation.h"
#include "internal/db/uuid.h"
#include "internal/tills/registers_repo.h"

namespace cv::tills {

namespace {

// EnsureRegister switches on or inserts this one fixed id, so a later start-up meets the same row
// again instead of adding another default.
constexpr std::string_view kDefaultRegisterID = "reg-default";
// Name candidates tried before giving up: the name, then "<name> (2)" … "(50)".
constexpr int kNameCandidates = 50;

// Counting starts at 1, which leaves the name bare: "Bar" for 1, "Bar (2)" for 2. No candidate
// ends in "(1)".
std::string nameCandidate(std::string_view name, int n) {
  return n == 1 ? std::string(name) : fmt::format("{} ({})", name, n);
}

// Used where an UPDATE by id touched no row. The op matches the text the same method wraps its
// database errors in, as in "rename register: nope not found".
Error notFound(std::string_view op, std::string_view id) { return Errorf("{}: {} not found", op, id); }

}  // namespace

Result<std::vector<Register>> RegistersRepo::ListRegisters(const Context& ctx, db::Querier& q) const {
  auto rows = q.Query(ctx, "SELECT id, name FROM registers WHERE is_active = 1 ORDER BY name");
  if (!rows) return Fail(Wrap(rows.error(), "list registers"));
  std::vector<Register> out;
  while (rows->Next()) {
    Register r;
    if (auto st = rows->Scan(r.ID, r.Name); !st) return Fail(Wrap(st.error(), "scan register"));
    out.push_back(std::move(r));
  }
  // Next() also stops on a failed read, so without this check a list cut short would pass for the
  // complete one.
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

Result<std::vector<RegisterAdmin>> RegistersRepo::ListRegistersForAdmin(const Context& ctx, db::Querier& q) const {
  // The comparison happens in SQL, so a stored flag other than 1, say 2, reads as inactive here
  // just as it does in ListRegisters.
  auto rows = q.Query(ctx, "SELECT id, name, location_id, is_active = 1 FROM registers ORDER BY name");
  if (!rows) return Fail(Wrap(rows.error(), "list registers for admin"));
  std::vector<RegisterAdmin> out;
  while (rows->Next()) {
    RegisterAdmin r;
    if (auto st = rows->Scan(r.ID, r.Name, r.LocationID, r.IsActive); !st) {
      return Fail(Wrap(st.error(), "scan register admin"));
    }
    // The id decides what may be cut: "Front~r1" on r1 shows as "Front", while "Back~r1" on r2
    // keeps its ending. Sorting is already done by then, on the stored name.
    r.Name = db::stripRetireMangle(r.Name, r.ID);
    out.push_back(std::move(r));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "iterate registers for admin"));
  return out;
}

// Stores the checked, trimmed form of the name, not the argument. A taken name is refused
// outright; no counter is tried as it is for an enrolling till.
Result<std::string> RegistersRepo::CreateRegister(const Context& ctx, db::Querier& q, std::string_view name,
                                                  std::string_view location_id) const {
  auto checked = catalogrules::CheckSingleLineName(name);
  if (!checked) return Fail(checked.error());
  return createRegister(ctx, q, *checked, location_id);
}

Result<std::string> RegistersRepo::createRegister(const Context& ctx, db::Querier& q, std::string_view name,
                                                  std::string_view location_id) const {
  auto id = db::NewUUID();
  if (!id) return Fail(Wrap(id.error(), "create register"));
  // An empty location id goes in as NULL, meaning no location. The error is wrapped, yet
  // CreateRegisterForEnrolment must still recognise a unique violation inside it, so the wrapping
  // has to keep the cause.
  if (auto r = q.Exec(ctx, "INSERT INTO registers (id, name, location_id, is_active) VALUES (?, ?, ?, 1)", *id, name,
                      db::NullIfEmpty(location_id));
      !r) {
    return Fail(Wrap(r.error(), "create register"));
  }
  return *id;
}

// Tries the insert itself rather than first reading which names are free, so the unique constraint
// decides and no gap opens between check and write. With "Bar" and "Bar (2)" taken, the third try
// returns "Bar (3)". Retired registers hold their stored names too.
Result<Register> RegistersRepo::CreateRegisterForEnrolment(const Context& ctx, db::Querier& q,
                                                           std::string_view till_name) const {
  auto checked = catalogrules::CheckSingleLineName(till_name);
  if (!checked) return Fail(checked.error());
  for (int n = 1; n <= kNameCandidates; ++n) {
    std::string candidate = nameCandidate(*checked, n);
    auto id = createRegister(ctx, q, candidate, "");
    if (id) return Register{std::move(*id), std::move(candidate)};
    // Only a clash is worth another candidate. Other errors would meet the next name as well and
    // are returned at once.
    if (!db::isUniqueViolation(id.error())) return Fail(id.error());
  }
  return Fail(
      Errorf("create register for enrolment: {} name candidates for {} all taken", kNameCandidates, Quote(*checked)));
}

Status RegistersRepo::RenameRegister(const Context& ctx, db::Querier& q, std::string_view id,
                                     std::string_view name) const {
  auto checked = catalogrules::CheckSingleLineName(name);
  if (!checked) return Fail(checked.error());
  auto r = q.Exec(ctx, "UPDATE registers SET name = ? WHERE id = ?", *checked, id);
  if (!r) return Fail(Wrap(r.error(), "rename register"));
  // SQLite counts matched rows even when the value stays the same, so zero means the id is
  // unknown, not that the name was already right.
  if (r->rows_affected == 0) return Fail(notFound("rename register", id));
  return Ok();
}

Result<bool> RegistersRepo::RenameRegisterToFollowTill(const Context& ctx, db::Querier& q, std::string_view id,
                                                       std::string_view till_name) const {
  auto checked = catalogrules::CheckSingleLineName(till_name);
  // A name that breaks the rule is an answer of false here, not an error as in RenameRegister.
  if (!checked) return false;
  // The tests sit inside the UPDATE, so checking and renaming are one step. A name held by another
  // register matches no row and gives false instead of a constraint error; IS NOT also skips a
  // register that already bears the name.
  auto r = q.Exec(ctx,
                  "UPDATE registers SET name = ?1 WHERE id = ?2 AND name IS NOT ?1 "
                  "AND NOT EXISTS (SELECT 1 FROM registers WHERE name = ?1 AND id <> ?2)",
                  *checked, id);
  if (!r) return Fail(Wrap(r.error(), "rename register to follow till"));
  return r->rows_affected > 0;
}

Result<std::string> RegistersRepo::EnrolledRegisterID(const Context& ctx, db::Querier& q,
                                                      std::string_view till_id) const {
  std::optional<std::string> id;
  // json_extract raises an error on malformed JSON, so the CASE turns such details into NULL
  // first. The rowid settles rows with equal created_at in favour of the later insert. Only the
  // newest row counts: if it names no register, older ones are not consulted.
  auto st = q.QueryRow(ctx,
                       "SELECT CASE WHEN json_valid(data_json) THEN json_extract(data_json, '$.register_id') END "
                       "FROM audit_log WHERE entity_type = 'till' AND entity_id = ? AND action = 'till_enrolled' "
                       "ORDER BY created_at DESC, rowid DESC LIMIT 1",
                       till_id)
                .Scan(id);
  if (!st && Is(st.error(), db::ErrNoRows)) return std::string();
  if (!st) return Fail(Wrap(st.error(), "enrolled register id"));
  // NULL stands for malformed details or a missing register_id; both become the same "" as a till
  // without an enrolment row.
  return id.value_or("");
}

Result<bool> RegistersRepo::DeleteUnusedEnrolmentRegister(const Context& ctx, db::Querier& q,
                                                          std::string_view id) const {
  if (id.empty()) return false;
  // The three guards belong to the DELETE, so a register cannot gain a sale between check and
  // removal. False covers both a register still named somewhere and an id that does not exist.
  auto r = q.Exec(ctx,
                  "DELETE FROM registers WHERE id = ?1 "
                  "AND NOT EXISTS (SELECT 1 FROM sales WHERE register_id = ?1) "
                  "AND NOT EXISTS (SELECT 1 FROM shifts WHERE register_id = ?1) "
                  "AND NOT EXISTS (SELECT 1 FROM no_sale_events WHERE register_id = ?1)",
                  id);
  if (!r) return Fail(Wrap(r.error(), "delete unused enrolment register"));
  return r->rows_affected == 1;
}

Status RegistersRepo::SetRegisterLocation(const Context& ctx, db::Querier& q, std::string_view id,
                                          std::string_view location_id) const {
  // An empty location id clears the column to NULL.
  auto r = q.Exec(ctx, "UPDATE registers SET location_id = ? WHERE id = ?", db::NullIfEmpty(location_id), id);
  if (!r) return Fail(Wrap(r.error(), "set register location"));
  if (r->rows_affected == 0) return Fail(notFound("set register location", id));
  return Ok();
}

Result<std::optional<std::string>> RegistersRepo::RegisterLocationID(const Context& ctx, db::Querier& q,
                                                                     std::string_view id) const {
  std::string location;
  // The inner join yields no row for an unknown register, a register without a location, or an
  // inactive location. All three come back as an empty optional, so callers cannot tell them
  // apart.
  auto st = q.QueryRow(ctx,
                       "SELECT l.id FROM registers r JOIN stock_locations l ON l.id = r.location_id "
                       "WHERE r.id = ? AND l.is_active = 1",
                       id)
                .Scan(location);
  if (!st && Is(st.error(), db::ErrNoRows)) return std::optional<std::string>();
  if (!st) return Fail(Wrap(st.error(), "register location"));
  return std::optional<std::string>(std::move(location));
}

Result<bool> RegistersRepo::RegisterExists(const Context& ctx, db::Querier& q, std::string_view id) const {
  int64_t n = 0;
  auto st = q.QueryRow(ctx, "SELECT COUNT(*) FROM registers WHERE id = ?", id).Scan(n);
  if (!st) return Fail(Wrap(st.error(), "register exists"));
  return n > 0;
}

Status RegistersRepo::SetRegisterActive(const Context& ctx, db::Querier& q, std::string_view id, bool active) const {
  auto r = q.Exec(ctx, "UPDATE registers SET is_active = ? WHERE id = ?", active, id);
  if (!r) return Fail(Wrap(r.error(), "set register active"));
  // Setting the value a register already has still matches its row and succeeds.
  if (r->rows_affected == 0) return Fail(notFound("set register active", id));
  return Ok();
}

Result<bool> RegistersRepo::RegisterInUse(const Context& ctx, db::Querier& q, std::string_view id) const {
  auto r = q.QueryRow(ctx,
                      "SELECT EXISTS (SELECT 1 FROM shifts WHERE register_id = ?1) "
                      "OR EXISTS (SELECT 1 FROM sales WHERE register_id = ?1)",
                      id)
               .Get<int64_t>();
  if (!r) return Fail(Wrap(r.error(), "check register in use"));
  return *r != 0;
}

Result<int64_t> RegistersRepo::CountActiveRegisters(const Context& ctx, db::Querier& q) const {
  auto r = q.QueryRow(ctx, "SELECT COUNT(*) FROM registers WHERE is_active = 1").Get<int64_t>();
  if (!r) return Fail(Wrap(r.error(), "count active registers"));
  return *r;
}

// Works in three steps whose order matters: take an active register, else switch the default back
// on, else insert it. The insert must come last, because a retired default already occupies the
// id.
Result<std::string> RegistersRepo::EnsureRegister(const Context& ctx, db::Querier& q) const {
  std::string id;
  auto st = q.QueryRow(ctx, "SELECT id FROM registers WHERE is_active = 1 ORDER BY id LIMIT 1").Scan(id);
  if (st && !id.empty()) return id;
  if (!st && !Is(st.error(), db::ErrNoRows)) return Fail(st.error());
  // A retired default register with nothing active beside it would refuse
  // every sale's insert on its id: it is switched back on instead.
  auto back = q.Exec(ctx,
                     "UPDATE registers SET is_active = 1 WHERE id = ?1 AND is_active <> 1 "
                     "AND NOT EXISTS (SELECT 1 FROM registers WHERE is_active = 1 AND id <> ?1)",
                     kDefaultRegisterID);
  if (!back) return Fail(back.error());
  // A row touched means the default existed retired; it keeps its old name, and the settings are
  // not read.
  if (back->rows_affected > 0) return std::string(kDefaultRegisterID);
  auto name = seedRegisterName(ctx, q);
  if (!name) return Fail(name.error());
  for (int n = 1; n <= kNameCandidates; ++n) {
    auto r = q.Exec(ctx, "INSERT INTO registers (id, name, location_id, is_active) VALUES (?, ?, NULL, 1)",
                    kDefaultRegisterID, nameCandidate(*name, n));
    if (r) return std::string(kDefaultRegisterID);
    // A unique violation may concern the id or the name, and the column appears only in the
    // message. A new counter cures a name clash alone; a clash on the fixed id would repeat for
    // every candidate, so it is returned.
    if (!db::isUniqueViolation(r.error()) || r.error().message().find("registers.name") == std::string::npos) {
      return Fail(r.error());
    }
  }
  return Fail(Errorf("ensure register: {} name candidates for {} all taken", kNameCandidates, Quote(*name)));
}

// A missing row, a blank value or the seed shop name in any letter case moves on to the next key.
// The result is therefore never empty.
Result<std::string> RegistersRepo::seedRegisterName(const Context& ctx, db::Querier& q) const {
  for (std::string_view key : {"till.name", "store.name"}) {
    std::string value;
    auto st = q.QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", key).Scan(value);
    if (!st && Is(st.error(), db::ErrNoRows)) continue;
    if (!st) return Fail(Wrap(st.error(), "seed register name"));
    std::string_view name = TrimUnicodeSpace(value);
    if (!name.empty() && !EqualFoldASCII(name, "My Store")) return std::string(name);
  }
  return std::string("Default Register");
}

}  // namespace cv::tills
