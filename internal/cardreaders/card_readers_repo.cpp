/*
 * Stores card readers and their bearer credentials in SQL tables. New readers from Create and
 * CreatePaired go through createTx, which checks the input and then inserts a row or revives the
 * removed one with the same method and reference. Removal is soft: removed_at is set and the row
 * stays, so lookups have to say whether they want active rows only. Changes that take several
 * statements run in one transaction, and the helpers inside it return raw errors that the public
 * method logs and wraps once. Reader ids found in old plugin settings are imported as rows, and
 * the credential half handles bearer rotation and pin changes.
 */
#include "internal/cardreaders/card_readers_repo.h"

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/uuid.h"
#include "internal/logging/logger.h"
#include "internal/secrets/keystore.h"

namespace cv::cardreaders {

// Matched with Is, so an error that carries one of these as its cause, like the kind mismatch in
// createTx, still passes through wrapUnlessOwn unlogged.
const Error ErrNotFound("card reader not found");
const Error ErrName("card reader name must be 1-40 characters and unused");
// Also the answer for a blank method key or plugin id, not just for a bad or duplicate reference.
const Error ErrID("card reader id is invalid or already added");
const Error ErrKind("card reader kind is not allowed here");
const Error ErrLimit("card reader limit reached");

namespace {

constexpr size_t kMaxName = 40;
// Column order is the contract with scanReader. The COALESCE calls turn NULL into empty text,
// which is why an empty RemovedAt means the reader is active.
constexpr std::string_view kColumns =
    "id, name, method_key, plugin_id, reader_ref, kind, transport, COALESCE(device_serial, ''), "
    "COALESCE(bound_at, ''), source, sort_order, unattended_default = 1, COALESCE(last_used_at, ''), "
    "COALESCE(removed_at, '')";
// Register-scope settings whose key ends in "_reader_id", "_" being LIKE's own wildcard.
constexpr std::string_view kLegacyKeyLike = "key LIKE '%\\_reader\\_id' ESCAPE '\\' AND scope = 'register'";

// Logged here, so callers only map the error to their answer.
Error wrap(std::string_view component, std::string_view op, const Error& cause) {
  logging::L().Errorf("{}.{}: {}", component, op, cause);
  return Wrap(cause, fmt::format("{}.{}", component, op));
}
Error wrap(std::string_view op, const Error& cause) { return wrap("card_reader", op, cause); }

bool isOneOf(const Error& e) {
  for (const Error* s : {&ErrNotFound, &ErrName, &ErrID, &ErrKind, &ErrLimit}) {
    if (Is(e, *s)) return true;
  }
  return false;
}
// Validation errors pass as they are; anything else is a database failure.
Error wrapUnlessOwn(std::string_view op, const Error& e) { return isOneOf(e) ? e : wrap(op, e); }

// Returns the trimmed name, which is the form to store and compare. The length is counted in
// characters, not bytes, so 40 accented letters still fit.
Result<std::string> cleanReaderName(std::string_view name) {
  std::string_view t = TrimSpace(name);
  size_t n = RuneCount(t);
  if (n < 1 || n > kMaxName) return Fail(ErrName);
  for (unsigned char c : t) {
    // Bytes of multi-byte UTF-8 characters are 128 or higher, so this refuses ASCII control
    // characters without touching other scripts.
    if (c < 32 || c == 127) return Fail(ErrName);
  }
  return std::string(t);
}

// The transport a kind gets when none is given, and whether a pair fits.
struct KindRule {
  // Views into string literals; text built at run time would have to outlive the static table.
  std::string_view kind, default_transport;
  std::vector<std::string_view> allowed;
};
// The sdk kind has no default transport: left empty, it is not in the allowed list, so createTx
// refuses the reader until the caller names bluetooth, usb or internet. The table is static, so
// createTx may keep a pointer into it.
const std::vector<KindRule>& kindRules() {
  static const std::vector<KindRule> rules = {
      {"cloud", "internet", {"internet"}},
      {"phone", "internet", {"internet"}},
      {"external", "none", {"none"}},
      {"tap_to_pay", "device_own", {"device_own"}},
      {"sdk", "", {"bluetooth", "usb", "internet"}},
  };
  return rules;
}

// Scanning is by position: a column added to kColumns needs its field at the same place here.
Status scanReader(db::Rows& rows, CardReader& r) {
  return rows.Scan(r.ID, r.Name, r.MethodKey, r.PluginID, r.ReaderRef, r.Kind, r.Transport, r.DeviceSerial,
                   r.BoundAt, r.Source, r.SortOrder, r.UnattendedDefault, r.LastUsedAt, r.RemovedAt);
}

// Database failures come back unwrapped: the operation wraps them once.
Result<CardReader> getOne(const Context& ctx, db::Querier& q, std::string_view where, std::string_view a,
                          std::string_view b = {}) {
  // The where text goes into the SQL as it is, so it must be fixed text with the values left to
  // the ? marks.
  std::string sql = fmt::format("SELECT {} FROM card_readers WHERE {}", kColumns, where);
  // An empty b selects the one-value query, so a clause with two marks needs a non-empty b.
  auto rows = b.empty() ? q.Query(ctx, sql, a) : q.Query(ctx, sql, a, b);
  if (!rows) return Fail(rows.error());
  if (!rows->Next()) {
    // Next is false at the end of the rows and also on a failed read. Without this check a failure
    // would look like ErrNotFound, which createTx takes as leave to insert.
    if (auto st = rows->Err(); !st) return Fail(st.error());
    return Fail(ErrNotFound);
  }
  CardReader r;
  if (auto st = scanReader(*rows, r); !st) return Fail(st.error());
  return r;
}

// Removed readers do not hold on to their names. except_id leaves one reader out of the search, so
// Rename can change "front" to "Front"; new readers pass an empty id, which excludes nobody.
Result<bool> nameTaken(const Context& ctx, db::Querier& q, std::string_view name, std::string_view except_id) {
  auto n = q.QueryRow(ctx,
                      "SELECT COUNT(*) FROM card_readers WHERE removed_at IS NULL AND id <> ? AND LOWER(name) = LOWER(?)",
                      except_id, name)
               .Get<int64_t>();
  if (!n) return Fail(n.error());
  return *n > 0;
}

// Removed rows do not use up the limit, so reviving one counts as adding a reader.
Result<int64_t> activeCount(const Context& ctx, db::Querier& q) {
  return q.QueryRow(ctx, "SELECT COUNT(*) FROM card_readers WHERE removed_at IS NULL").Get<int64_t>();
}
// MAX over no rows is NULL, which becomes 0 for the first reader. With orders 0, 1 and 4 the next
// is 5: gaps left by removals stay until Move renumbers the list.
Result<int64_t> nextSortOrder(const Context& ctx, db::Querier& q) {
  return q.QueryRow(ctx, "SELECT COALESCE(MAX(sort_order) + 1, 0) FROM card_readers WHERE removed_at IS NULL")
      .Get<int64_t>();
}

// A stored legacy value is a JSON string or bare text, possibly quoted.
std::string legacyReaderValue(const Context& ctx, std::string_view stored) {
  std::string text(stored);
  if (text.starts_with(secrets::kSealedPrefix)) {
    auto opened = secrets::OpenWithDefault(ctx, text);
    // A sealed value that cannot be opened reads as empty. The import skips it, and SoftRemove
    // does not match it to a reader, so the setting stays in place.
    if (!opened) return "";
    text = std::move(*opened);
  }
  // Parsing without exceptions gives a non-string result for bare text. A bare 12345 parses as a
  // number, so it too falls through to the text path and keeps its digits; "abc" in quotes is
  // decoded here.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_string()) return std::string(TrimSpace(j.get<std::string>()));
  std::string_view t = TrimSpace(text);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  return std::string(t);
}

// value holds the decoded reader id, not the stored JSON or sealed text.
struct LegacySetting {
  std::string id, key, value;
};
// Gathers the rows into a vector first, so SoftRemove can delete from plugin_settings without
// stepping through that table at the same time.
Result<std::vector<LegacySetting>> legacySettings(const Context& ctx, db::Querier& q, std::string_view plugin_id) {
  auto rows = q.Query(ctx, fmt::format("SELECT id, key, value_json FROM plugin_settings WHERE plugin_id = ? AND {}",
                                       kLegacyKeyLike),
                      plugin_id);
  if (!rows) return Fail(rows.error());
  std::vector<LegacySetting> out;
  while (rows->Next()) {
    LegacySetting s;
    if (auto st = rows->Scan(s.id, s.key, s.value); !st) return Fail(st.error());
    s.value = legacyReaderValue(ctx, s.value);
    out.push_back(std::move(s));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

}  // namespace

// Accepts 1 to 128 ASCII characters: letters, digits and _ . : - with a letter or digit first and
// no two dots in a row. So "tmr_12:a" passes, while "_tmr", "a..b" and "a/b" fail. Both createTx
// and the legacy import depend on it, so a stored reference from either is never empty.
bool ValidCardReaderRef(std::string_view ref) {
  if (ref.empty() || ref.size() > 128 || ref.find("..") != std::string_view::npos) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c); };
  if (!alnum(ref.front())) return false;
  for (char c : ref) {
    if (!alnum(c) && c != '_' && c != '.' && c != ':' && c != '-') return false;
  }
  return true;
}

// An empty method means no filter. The extra condition and the bound value hang on the same test
// and must change together, or the number of ? marks and values would differ.
Result<std::vector<CardReader>> CardReaderRepo::query(const Context& ctx, std::string_view method) const {
  std::string sql = fmt::format("SELECT {} FROM card_readers WHERE removed_at IS NULL{} ORDER BY sort_order, "
                                "created_at, id",
                                kColumns, method.empty() ? "" : " AND method_key = ?");
  auto rows = method.empty() ? db_->Query(ctx, sql) : db_->Query(ctx, sql, method);
  if (!rows) return Fail(wrap("list", rows.error()));
  std::vector<CardReader> out;
  while (rows->Next()) {
    CardReader r;
    if (auto st = scanReader(*rows, r); !st) return Fail(wrap("scan", st.error()));
    out.push_back(std::move(r));
  }
  if (auto st = rows->Err(); !st) return Fail(wrap("list", st.error()));
  return out;
}

Result<std::vector<CardReader>> CardReaderRepo::ListActive(const Context& ctx) const { return query(ctx, ""); }

Result<std::vector<CardReader>> CardReaderRepo::ListActiveByMethod(const Context& ctx, std::string_view method) const {
  // query reads an empty method as "no filter", so without this line an empty key would return the
  // active readers of all methods.
  if (method.empty()) return std::vector<CardReader>{};
  return query(ctx, method);
}

// Finds removed readers too, unlike Rename, Move and SoftRemove, so a caller that needs an active
// one has to look at RemovedAt.
Result<CardReader> CardReaderRepo::Get(const Context& ctx, std::string_view id) const {
  auto r = getOne(ctx, *db_, "id = ?", id);
  if (!r) return Fail(wrapUnlessOwn("get", r.error()));
  return r;
}

// Also returns a removed reader, since the pair of method and reference stays with its row after
// removal.
Result<CardReader> CardReaderRepo::GetByRef(const Context& ctx, std::string_view method, std::string_view ref) const {
  auto r = getOne(ctx, *db_, "method_key = ? AND reader_ref = ?", method, ref);
  if (!r) return Fail(wrapUnlessOwn("get_by_ref", r.error()));
  return r;
}

// Has to run inside the caller's transaction: the limit, duplicate and name checks hold only if
// nothing else writes before the row does. Returns the id of the new or revived row, and leaves
// wrapping errors to the caller.
Result<std::string> CardReaderRepo::createTx(const Context& ctx, db::Querier& q, const CardReader& in) const {
  auto name = cleanReaderName(in.Name);
  if (!name) return Fail(name.error());
  if (!ValidCardReaderRef(in.ReaderRef) || TrimSpace(in.MethodKey).empty() || TrimSpace(in.PluginID).empty()) {
    return Fail(ErrID);
  }
  std::string kind = in.Kind.empty() ? "cloud" : in.Kind;
  const KindRule* rule = nullptr;
  for (const auto& k : kindRules()) {
    if (k.kind == kind) rule = &k;
  }
  if (!rule) return Fail(ErrKind);
  std::string transport = in.Transport.empty() ? std::string(rule->default_transport) : in.Transport;
  if (std::find(rule->allowed.begin(), rule->allowed.end(), transport) == rule->allowed.end()) {
    // Carries ErrKind as the cause, so callers still recognise it behind the longer message.
    return Fail(Errorw("card reader kind and connection do not match: " + ErrKind.message(), {ErrKind}));
  }
  std::string source = in.Source.empty() ? "manual" : in.Source;
  auto count = activeCount(ctx, q);
  if (!count) return Fail(count.error());
  if (*count >= kMaxActiveReaders) return Fail(ErrLimit);
  auto existing = getOne(ctx, q, "method_key = ? AND reader_ref = ?", in.MethodKey, in.ReaderRef);
  // Not found is the normal case for a new reader; any other error has to stop here, or a failed
  // lookup would lead to a second row for the same reference.
  if (!existing && !Is(existing.error(), ErrNotFound)) return Fail(existing.error());
  // An active row with this method and reference is a duplicate. A removed one is kept in existing
  // and revived below.
  if (existing && existing->RemovedAt.empty()) return Fail(ErrID);
  auto taken = nameTaken(ctx, q, *name, "");
  if (!taken) return Fail(taken.error());
  if (*taken) return Fail(ErrName);
  auto order = nextSortOrder(ctx, q);
  if (!order) return Fail(order.error());
  if (existing) {
    // Revival keeps the id, so rows that refer to it, such as its credential, stay attached. The
    // device binding and the unattended flag are cleared so that the reader starts fresh, and it
    // goes to the end of the list. A revoked credential stays revoked unless CreatePaired replaces
    // it.
    auto r = q.Exec(ctx,
                    "UPDATE card_readers SET name = ?, plugin_id = ?, kind = ?, transport = ?, source = ?, "
                    "sort_order = ?, device_serial = NULL, bound_at = NULL, unattended_default = 0, "
                    "removed_at = NULL, updated_at = datetime('now') WHERE id = ?",
                    *name, in.PluginID, kind, transport, source, *order, existing->ID);
    if (!r) return Fail(r.error());
    return existing->ID;
  }
  auto id = db::NewUUID();
  if (!id) return Fail(id.error());
  auto r = q.Exec(ctx,
                  "INSERT INTO card_readers (id, name, method_key, plugin_id, reader_ref, kind, transport, source, "
                  "sort_order) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  *id, *name, in.MethodKey, in.PluginID, in.ReaderRef, kind, transport, source, *order);
  if (!r) return Fail(r.error());
  return *id;
}

Result<CardReader> CardReaderRepo::Create(const Context& ctx, const CardReader& in) const {
  std::string id;
  auto st = db::WithTx(ctx, *db_, [&](db::Tx& tx) -> Status {
    auto made = createTx(ctx, tx, in);
    if (!made) return Fail(made.error());
    id = std::move(*made);
    return Ok();
  });
  if (!st) return Fail(wrapUnlessOwn("create", st.error()));
  // Read back after the transaction, so the caller gets the stored row with its trimmed name,
  // default kind and sort order instead of its own input.
  return Get(ctx, id);
}

// Writes reader and credential in one transaction: if the credential fails, the reader is rolled
// back too, and no phone is left listed without a way to sign in.
Result<CardReader> CardReaderRepo::CreatePaired(const Context& ctx, std::string_view bearer_hash,
                                                std::string_view pin, const CardReader& in) const {
  if (in.Kind != "phone") return Fail(ErrKind);
  // The lookups treat an empty hash as no credential, so a reader stored with one could not be
  // found by its bearer.
  if (bearer_hash.empty()) return Fail(Error("create paired reader: empty bearer hash"));
  CardReader paired = in;
  paired.Source = "paired";
  std::string id;
  auto st = db::WithTx(ctx, *db_, [&](db::Tx& tx) -> Status {
    auto made = createTx(ctx, tx, paired);
    if (!made) return Fail(made.error());
    id = std::move(*made);
    // The conflict arises when createTx revived a removed reader whose old credential row is still
    // there. Every trace of the former pairing is reset, including the previous bearer, so a
    // bearer from before the removal does not work again.
    auto r = tx.Exec(ctx,
                     "INSERT INTO card_reader_credentials (reader_id, bearer_hash, pin_spki) VALUES (?, ?, ?) "
                     "ON CONFLICT (reader_id) DO UPDATE SET bearer_hash = excluded.bearer_hash, "
                     "pin_spki = excluded.pin_spki, bearer_prev_hash = NULL, bearer_prev_expires_at = NULL, "
                     "next_pin = '', revoked_at = NULL, last_seen_at = NULL, last_ip = '', created_at = datetime('now')",
                     id, bearer_hash, pin);
    if (!r) return Fail(r.error());
    return Ok();
  });
  if (!st) return Fail(wrapUnlessOwn("create_paired", st.error()));
  return Get(ctx, id);
}

Status CardReaderRepo::Rename(const Context& ctx, std::string_view id, std::string_view name) const {
  auto clean = cleanReaderName(name);
  if (!clean) return Fail(clean.error());
  auto st = db::WithTx(ctx, *db_, [&](db::Tx& tx) -> Status {
    auto r = getOne(ctx, tx, "id = ? AND removed_at IS NULL", id);
    if (!r) return Fail(r.error());
    // Passing the reader's own id keeps it from clashing with itself when only the case changes or
    // the name stays the same.
    auto taken = nameTaken(ctx, tx, *clean, id);
    if (!taken) return Fail(taken.error());
    if (*taken) return Fail(ErrName);
    auto u = tx.Exec(ctx, "UPDATE card_readers SET name = ?, updated_at = datetime('now') WHERE id = ?", *clean, id);
    if (!u) return Fail(u.error());
    return Ok();
  });
  if (!st) return Fail(wrapUnlessOwn("rename", st.error()));
  return Ok();
}

// Moves a reader one place: -1 towards the start, 1 towards the end.
Status CardReaderRepo::Move(const Context& ctx, std::string_view id, int direction) const {
  if (direction != -1 && direction != 1) return Fail(Error("card reader move: direction must be -1 or 1"));
  auto st = db::WithTx(ctx, *db_, [&](db::Tx& tx) -> Status {
    // Uses the same ordering as query, so the neighbour swapped here is the one seen in the listed
    // order.
    auto rows = tx.Query(ctx, "SELECT id FROM card_readers WHERE removed_at IS NULL ORDER BY sort_order, created_at, id");
    if (!rows) return Fail(rows.error());
    std::vector<std::string> ids;
    while (rows->Next()) {
      std::string v;
      if (auto s = rows->Scan(v); !s) return Fail(s.error());
      ids.push_back(std::move(v));
    }
    if (auto s = rows->Err(); !s) return Fail(s.error());
    auto at = std::find(ids.begin(), ids.end(), id);
    if (at == ids.end()) return Fail(ErrNotFound);
    auto pos = (at - ids.begin()) + direction;
    // Moving the first reader up or the last one down succeeds and changes nothing.
    if (pos < 0 || pos >= static_cast<std::ptrdiff_t>(ids.size())) return Ok();
    std::swap(*at, ids[static_cast<size_t>(pos)]);
    // Renumbers the whole list from 0, because swapping two stored values would do nothing when
    // they are equal. With A, B, C at 0, 3, 3, moving C by -1 gives A, C, B at 0, 1, 2.
    for (size_t i = 0; i < ids.size(); ++i) {
      auto u = tx.Exec(ctx, "UPDATE card_readers SET sort_order = ?, updated_at = datetime('now') WHERE id = ?",
                       static_cast<int64_t>(i), ids[i]);
      if (!u) return Fail(u.error());
    }
    return Ok();
  });
  if (!st) return Fail(wrapUnlessOwn("move", st.error()));
  return Ok();
}

// Keeps at most one reader marked as the unattended default. Switching it off touches this reader
// alone and skips the kind check.
Status CardReaderRepo::SetUnattendedDefault(const Context& ctx, std::string_view id, bool on) const {
  auto st = db::WithTx(ctx, *db_, [&](db::Tx& tx) -> Status {
    auto r = getOne(ctx, tx, "id = ? AND removed_at IS NULL", id);
    if (!r) return Fail(r.error());
    if (on) {
      if (r->Kind != "cloud" && r->Kind != "phone") return Fail(ErrKind);
      // Clears the flag on whichever reader holds it before setting the new one. Both updates
      // share the transaction, so a failure in the second brings the old default back.
      auto c = tx.Exec(ctx, "UPDATE card_readers SET unattended_default = 0 WHERE unattended_default <> 0");
      if (!c) return Fail(c.error());
    }
    auto u = tx.Exec(ctx, "UPDATE card_readers SET unattended_default = ?, updated_at = datetime('now') WHERE id = ?",
                     int64_t{on ? 1 : 0}, id);
    if (!u) return Fail(u.error());
    return Ok();
  });
  if (!st) return Fail(wrapUnlessOwn("unattended", st.error()));
  return Ok();
}

// An unknown id updates nothing and still answers Ok. The value is UTC with a T and milliseconds,
// such as 2026-01-01T09:30:05.250, while datetime('now') writes a space and whole seconds, so the
// two forms should not be compared as text.
Status CardReaderRepo::TouchLastUsed(const Context& ctx, std::string_view id) const {
  auto r = db_->Exec(ctx, "UPDATE card_readers SET last_used_at = strftime('%Y-%m-%dT%H:%M:%f', 'now') WHERE id = ?",
                     id);
  if (!r) return Fail(wrap("touch_last_used", r.error()));
  return Ok();
}

// The result tells whether a legacy setting was deleted, not whether the reader was removed: a
// removal without one returns false. Removing a reader twice gives ErrNotFound.
Result<bool> CardReaderRepo::SoftRemove(const Context& ctx, std::string_view id) const {
  bool deleted = false;
  auto st = db::WithTx(ctx, *db_, [&](db::Tx& tx) -> Status {
    auto r = getOne(ctx, tx, "id = ? AND removed_at IS NULL", id);
    if (!r) return Fail(r.error());
    auto u = tx.Exec(ctx,
                     "UPDATE card_readers SET removed_at = datetime('now'), updated_at = datetime('now'), "
                     "unattended_default = 0 WHERE id = ?",
                     id);
    if (!u) return Fail(u.error());
    // The credential row is revoked, not deleted, and keeps the earlier time if it was revoked
    // before.
    auto c = tx.Exec(ctx,
                     "UPDATE card_reader_credentials SET revoked_at = datetime('now') WHERE reader_id = ? "
                     "AND revoked_at IS NULL",
                     id);
    if (!c) return Fail(c.error());
    auto legacy = legacySettings(ctx, tx, r->PluginID);
    if (!legacy) return Fail(legacy.error());
    for (const auto& s : *legacy) {
      // Compares the decoded value, so a quoted or sealed setting matches as well. Settings of the
      // same plugin that name another reader stay.
      if (s.value != r->ReaderRef) continue;
      auto d = tx.Exec(ctx, "DELETE FROM plugin_settings WHERE id = ?", s.id);
      if (!d) return Fail(d.error());
      deleted = true;
    }
    return Ok();
  });
  if (!st) return Fail(wrapUnlessOwn("remove", st.error()));
  // Called after the transaction has succeeded, so listeners do not react to a deletion that was
  // rolled back.
  if (deleted && on_settings_changed_) on_settings_changed_();
  return deleted;
}

// Returns an empty key, not an error, when no setting of the reader's plugin holds its reference.
Result<std::string> CardReaderRepo::LegacySettingKey(const Context& ctx, const CardReader& r) const {
  auto legacy = legacySettings(ctx, *db_, r.PluginID);
  if (!legacy) return Fail(wrap("legacy_key", legacy.error()));
  for (const auto& s : *legacy) {
    if (s.value == r.ReaderRef) return s.key;
  }
  return std::string();
}

// Can be run again: a setting whose method and reference already have a row is passed over.
// Returns the number of readers added in this run.
Result<int> CardReaderRepo::MigrateLegacyReaderSettings(const Context& ctx) const {
  struct Legacy {
    std::string plugin_id, plugin_name, key, value;
  };
  std::vector<Legacy> found;
  {
    // The "s." in front of the shared condition qualifies its first column, key; scope stays
    // unqualified, so it must exist in just one of the joined tables. The block ends this read
    // before the transactions below start writing.
    auto rows = db_->Query(ctx, fmt::format("SELECT s.plugin_id, p.name, s.key, s.value_json FROM plugin_settings s "
                                            "JOIN plugins p ON p.id = s.plugin_id WHERE p.is_active = 1 "
                                            "AND p.install_state = 'installed' AND s.{} ORDER BY s.plugin_id, s.key",
                                            kLegacyKeyLike));
    if (!rows) return Fail(wrap("migrate_legacy", rows.error()));
    while (rows->Next()) {
      Legacy l;
      if (auto st = rows->Scan(l.plugin_id, l.plugin_name, l.key, l.value); !st) {
        return Fail(wrap("migrate_legacy", st.error()));
      }
      found.push_back(std::move(l));
    }
    if (auto st = rows->Err(); !st) return Fail(wrap("migrate_legacy", st.error()));
  }
  int imported = 0;
  for (auto& l : found) {
    std::string ref = legacyReaderValue(ctx, l.value);
    if (ref.empty()) continue;
    if (!ValidCardReaderRef(ref)) {
      // Names the plugin and the key but leaves the value out of the log, as it may have come from
      // a sealed setting.
      logging::L().Warnf("card readers: not importing {}/{}: the saved reader id is not a valid reader id",
                         l.plugin_id, l.key);
      continue;
    }
    // The query matched the ending, so the subtraction cannot go below zero: "front_reader_id"
    // gives "front".
    std::string entry = l.key.substr(0, l.key.size() - std::string_view("_reader_id").size());
    std::string method;
    bool inserted = false;
    auto st = db::WithTx(ctx, *db_, [&](db::Tx& tx) -> Status {
      auto rows = tx.Query(ctx,
                           "SELECT key FROM plugin_entries WHERE plugin_id = ? AND type = 'payment' AND is_active = 1 "
                           "ORDER BY sort_order, key",
                           l.plugin_id);
      if (!rows) return Fail(rows.error());
      while (rows->Next()) {
        std::string k;
        if (auto s = rows->Scan(k); !s) return Fail(s.error());
        // The first active payment entry is the fallback, and one whose key equals the prefix
        // wins. For the prefix "front" and the entries "card" and "front", method is first "card",
        // then "front"; without a "front" entry it stays "card".
        if (method.empty() || k == entry) method = k;
        if (k == entry) break;
      }
      if (auto s = rows->Err(); !s) return Fail(s.error());
      // With no active payment entry there is no method to attach the reader to, so the setting is
      // left for a later run.
      if (method.empty()) return Ok();
      // Counts removed rows as well, so a reader that was taken out of the list is not brought
      // back by the next import.
      auto seen = tx.QueryRow(ctx, "SELECT COUNT(*) FROM card_readers WHERE method_key = ? AND reader_ref = ?", method,
                              ref)
                      .Get<int64_t>();
      if (!seen) return Fail(seen.error());
      auto count = activeCount(ctx, tx);
      if (!count) return Fail(count.error());
      // A full list is not an error here: the setting is skipped, and inserted stays false so that
      // it is not counted.
      if (*seen > 0 || *count >= kMaxActiveReaders) return Ok();
      std::string base = "Reader";
      // Prefers the plugin's name, then the method key; "Reader" remains when neither passes the
      // name rules.
      if (auto n = cleanReaderName(l.plugin_name)) {
        base = *n;
      } else if (auto m = cleanReaderName(method)) {
        base = *m;
      }
      std::string name = base;
      for (int n = 2;; ++n) {
        auto taken = nameTaken(ctx, tx, name, "");
        if (!taken) return Fail(taken.error());
        if (!*taken) break;
        std::string suffix = fmt::format(" {}", n);
        // Each round cuts from the full base again, so earlier cuts do not add up. The suffix is
        // ASCII, so its byte size equals its length in characters: a 40-character base is cut to
        // 38 for " 2" and to 37 for " 10".
        std::string_view cut = base;
        while (RuneCount(cut) + suffix.size() > kMaxName) cut = CutUTF8(cut, cut.size() - 1);
        name = std::string(TrimSpace(cut)) + suffix;
      }
      auto order = nextSortOrder(ctx, tx);
      if (!order) return Fail(order.error());
      auto id = db::NewUUID();
      if (!id) return Fail(id.error());
      auto r = tx.Exec(ctx,
                       "INSERT INTO card_readers (id, name, method_key, plugin_id, reader_ref, kind, transport, "
                       "source, sort_order) VALUES (?, ?, ?, ?, ?, 'cloud', 'internet', 'migrated', ?)",
                       *id, name, method, l.plugin_id, ref, *order);
      if (!r) return Fail(r.error());
      inserted = true;
      return Ok();
    });
    // Each setting has its own transaction, so a failure ends the import but keeps the readers
    // already added; the next run passes over those.
    if (!st) return Fail(wrap("migrate_legacy", st.error()));
    if (inserted) ++imported;
  }
  return imported;
}

// ---- credentials ----

namespace {
Error credWrap(std::string_view op, const Error& e) { return wrap("card_reader_credential", op, e); }
// Whole seconds in UTC give the expiry times one fixed form, which lets the SQL below compare them
// as text.
std::string stamp(Time t) { return FormatRFC3339UTC(std::chrono::floor<std::chrono::seconds>(t)); }
}  // namespace

// An unknown, expired or revoked bearer, or one of a removed reader, gives an empty optional; an
// error means the database failed.
Result<std::optional<ReaderCredential>> CardReaderCredentialRepo::ByBearerHashAt(const Context& ctx,
                                                                                 std::string_view hash,
                                                                                 Time now) const {
  if (hash.empty()) return std::optional<ReaderCredential>();
  // ?1 is used twice but bound once. The previous bearer is accepted while its expiry is later
  // than now, so it stops working in the very second the grace period ends.
  auto rows = db_->Query(ctx,
                         "SELECT c.reader_id, r.name, r.method_key, c.pin_spki, c.next_pin, "
                         "COALESCE(c.last_seen_at, ''), c.last_ip, c.created_at FROM card_reader_credentials c "
                         "JOIN card_readers r ON r.id = c.reader_id WHERE c.revoked_at IS NULL AND r.removed_at IS NULL "
                         "AND (c.bearer_hash = ?1 OR (c.bearer_prev_hash = ?1 AND c.bearer_prev_expires_at > ?2)) "
                         "LIMIT 1",
                         hash, stamp(now));
  if (!rows) return Fail(credWrap("by_bearer", rows.error()));
  if (!rows->Next()) {
    if (auto st = rows->Err(); !st) return Fail(credWrap("by_bearer", st.error()));
    return std::optional<ReaderCredential>();
  }
  ReaderCredential c;
  if (auto st = rows->Scan(c.ReaderID, c.Name, c.MethodKey, c.PinSPKI, c.NextPin, c.LastSeenAt, c.LastIP,
                           c.CreatedAt);
      !st) {
    return Fail(credWrap("by_bearer", st.error()));
  }
  return std::optional<ReaderCredential>(std::move(c));
}

// Swaps the hash only if current_hash is still the stored one. When two rotations start from the
// same bearer, the first wins and the second gets false. Just one previous hash is kept, so
// rotating again within the grace period ends the older one early.
Result<bool> CardReaderCredentialRepo::RotateBearer(const Context& ctx, std::string_view reader_id,
                                                    std::string_view current_hash, std::string_view new_hash,
                                                    Time now) const {
  if (new_hash.empty() || new_hash == current_hash) return Fail(Error("rotate reader bearer: invalid new bearer"));
  auto r = db_->Exec(ctx,
                     "UPDATE card_reader_credentials SET bearer_prev_hash = bearer_hash, bearer_prev_expires_at = ?, "
                     "bearer_hash = ? WHERE reader_id = ? AND bearer_hash = ? AND revoked_at IS NULL",
                     stamp(now + kBearerGrace), new_hash, reader_id, current_hash);
  if (!r) return Fail(credWrap("rotate", r.error()));
  return r->rows_affected == 1;
}

// A failed query reads as not active. Removal needs no check of its own, since SoftRemove revokes
// the credential.
bool CardReaderCredentialRepo::Active(const Context& ctx, std::string_view reader_id) const {
  auto n = db_->QueryRow(ctx, "SELECT COUNT(*) FROM card_reader_credentials WHERE reader_id = ? AND revoked_at IS NULL",
                         reader_id)
               .Get<int64_t>();
  return n && *n > 0;
}

// Lists the hashes a reader may currently prove itself with. An unknown, revoked or removed reader
// is an empty result with Found false, not an error.
Result<ProofHashes> CardReaderCredentialRepo::ProofHashesByID(const Context& ctx, std::string_view reader_id,
                                                              Time now) const {
  ProofHashes out;
  // Before the first rotation the expiry is NULL, the comparison is not true, and the ELSE branch
  // gives an empty Previous.
  auto st = db_->QueryRow(ctx,
                          "SELECT c.bearer_hash, CASE WHEN c.bearer_prev_expires_at > ? THEN "
                          "COALESCE(c.bearer_prev_hash, '') ELSE '' END FROM card_reader_credentials c "
                          "JOIN card_readers r ON r.id = c.reader_id WHERE c.reader_id = ? AND c.revoked_at IS NULL "
                          "AND r.removed_at IS NULL",
                          stamp(now), reader_id)
                .Scan(out.Current, out.Previous);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return ProofHashes{};
    return Fail(credWrap("proof_hashes", st.error()));
  }
  out.Found = !out.Current.empty();
  if (!out.Found) return ProofHashes{};
  return out;
}

// Stages a pin beside the current one, which stays in force until PromotePin. A pin equal to the
// current one is not staged.
Status CardReaderCredentialRepo::SetNextPin(const Context& ctx, std::string_view reader_id,
                                            std::string_view pin) const {
  if (pin.empty()) return Ok();
  auto r = db_->Exec(ctx,
                     "UPDATE card_reader_credentials SET next_pin = ? WHERE reader_id = ? AND revoked_at IS NULL "
                     "AND pin_spki <> ?",
                     pin, reader_id, pin);
  if (!r) return Fail(credWrap("set_next_pin", r.error()));
  return Ok();
}

Status CardReaderCredentialRepo::PromotePin(const Context& ctx, std::string_view reader_id,
                                            std::string_view pin) const {
  // An empty next_pin means nothing is staged, so an empty pin would match that state and
  // overwrite pin_spki with nothing.
  if (pin.empty()) return Ok();
  // SQL reads the old row for both assignments, so pin_spki gets the staged pin before it is
  // cleared. With A current and B staged, promoting B leaves B and an empty next_pin; a second
  // call matches no row and still answers Ok.
  auto r = db_->Exec(ctx,
                     "UPDATE card_reader_credentials SET pin_spki = next_pin, next_pin = '' WHERE reader_id = ? "
                     "AND next_pin = ?",
                     reader_id, pin);
  if (!r) return Fail(credWrap("promote_pin", r.error()));
  return Ok();
}

// Filters by reader alone, so a revoked credential is updated too.
void CardReaderCredentialRepo::Touch(const Context& ctx, std::string_view reader_id, std::string_view addr) const {
  db_->Exec(ctx, "UPDATE card_reader_credentials SET last_seen_at = datetime('now'), last_ip = ? WHERE reader_id = ?",
            addr, reader_id)
      .Ignore("the last-seen time is a hint; the reader's next contact writes it again");
}

}  // namespace cv::cardreaders
