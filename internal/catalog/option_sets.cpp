// The option-set store: reads, the single-row writes, the validated
// whole-set save, retirement and deletion.
#include "internal/catalog/option_sets.h"

#include <algorithm>
#include <map>
#include <set>

#include "catimport/catalogrules/catalogrules.h"
#include "internal/base/text.h"
#include "internal/catalog/received_name.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/savepoint.h"
#include "internal/db/sql_reads.h"
#include "internal/db/unique_violation.h"
#include "internal/db/uuid.h"

namespace cv::catalog {

// Refusals return these either bare or as a listed cause of a longer Errorw message. When
// rewording a message, keep the cause list, since callers tell refusals apart by these values and
// not by text.
const Error ErrOptionSetNotFound("option set not found");
const Error ErrOptionSetNameInUse("option set name already in use");
const Error ErrOptionSetValueExists("option set value already exists in this set");
const Error ErrOptionSetValueInvalid("option set value must not be blank or too long");
const Error ErrTooManyOptionSetValues("too many values in one option set");
const Error ErrOptionSetApplied("option set is applied to at least one item");
const Error ErrNoOptionSetsApplied("no option sets applied to this item");
const Error ErrTooManyVariants("too many variants");

// The same ids in another order give the same key: {"b", "a"} and {"a", "b"} both become "a|b".
// The list is taken by value, so sorting leaves the caller's copy alone; an empty list gives an
// empty key and duplicates are kept.
std::string combinationKey(std::vector<std::string> value_ids) {
  std::sort(value_ids.begin(), value_ids.end());
  std::string out;
  for (size_t i = 0; i < value_ids.size(); ++i) {
    if (i > 0) out += '|';
    out += value_ids[i];
  }
  return out;
}

namespace {

// Fills each set's Values from one read of the whole value table.
Status attachValues(const Context& ctx, db::Querier& q, std::vector<OptionSetView>& sets) {
  if (sets.empty()) return Ok();
  // Maps a set id to its index in sets, so each value row finds its set without a search. The
  // vector must not be reordered while this is in use.
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < sets.size(); ++i) at[sets[i].ID] = i;
  // Ordering by sort_order and then value matters within a set, because rows are appended to
  // Values as they arrive.
  auto rows = q.Query(ctx,
                      "SELECT id, option_set_id, value, sort_order FROM option_set_values "
                      "ORDER BY option_set_id, sort_order, value");
  if (!rows) return Fail(Wrap(rows.error(), "list option set values"));
  OptionSetValueView v;
  std::string set_id;
  while (rows->Next()) {
    if (auto st = rows->Scan(v.ID, set_id, v.Value, v.SortOrder); !st) {
      return Fail(Wrap(st.error(), "scan option set value"));
    }
    // The read covers the whole table, so rows of sets the caller did not ask for are skipped
    // here, as happens when only one item's sets are being filled.
    if (auto it = at.find(set_id); it != at.end()) sets[it->second].Values.push_back(v);
  }
  // The loop also ends when reading fails, so without this check a broken read would pass as a
  // shorter list.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "list option set values"));
  return Ok();
}

// The SQL has to select id, name and is_active in that order, because the scan below goes by
// position. The values follow in a second query once the sets are complete.
Result<std::vector<OptionSetView>> readSets(const Context& ctx, db::Querier& q, std::string_view sql,
                                            const std::vector<db::Value>& args, std::string_view query_ctx,
                                            std::string_view scan_ctx) {
  auto sets = db::collectRows<OptionSetView>(ctx, q, sql, args, query_ctx, scan_ctx,
                                             [](db::Rows& r, OptionSetView& s) -> Status {
                                               int64_t active = 0;
                                               if (auto st = r.Scan(s.ID, s.Name, active); !st) return st;
                                               // Only a stored 1 counts as active.
                                               s.IsActive = active == 1;
                                               return Ok();
                                             });
  if (!sets) return Fail(sets.error());
  if (auto st = attachValues(ctx, q, *sets); !st) return Fail(st.error());
  return sets;
}

// The value-list checks that need no database, in the order of their refusals.
Result<std::vector<OptionSetValueInput>> normalizeOptionSetValues(const std::vector<OptionSetValueInput>& in) {
  // The size is checked before anything else, so an oversized list is refused without looking at
  // its entries.
  if (in.size() > static_cast<size_t>(kMaxOptionSetValues)) {
    return Fail(Errorw(fmt::format("{}: an option set can have at most {} values", ErrTooManyOptionSetValues,
                                   kMaxOptionSetValues),
                       {ErrTooManyOptionSetValues}));
  }
  std::vector<OptionSetValueInput> out;
  // Both sets hold trimmed texts, so ids "a" and " a " in one request count as the same id.
  std::set<std::string> ids, texts;
  for (const auto& e : in) {
    std::string id = TrimmedCopy(e.ID);
    std::string value = TrimmedCopy(e.Value);
    if (id.empty()) return Fail(Error("every option set value needs an id"));
    if (!ids.insert(id).second) return Fail(Errorf("option set value id {} is listed twice", id));
    // Length is counted in characters, not bytes: "é" takes two bytes in UTF-8 but counts as one.
    // Zero covers a value that was only blanks.
    size_t chars = RuneCount(value);
    if (chars == 0 || chars > kMaxOptionSetValueChars) {
      return Fail(Errorw(fmt::format("{}: option set value {} must be 1–{} characters", ErrOptionSetValueInvalid,
                                     Quote(value), kMaxOptionSetValueChars),
                         {ErrOptionSetValueInvalid}));
    }
    // DecodeRune moves i past the character it reads, which is what ends this loop. The refused
    // ranges are the control characters up to 0x1F and from 0x7F to 0x9F, so a tab inside a value
    // is refused. The parking step in replaceOptionSetValuesTx relies on this check.
    size_t i = 0;
    while (i < value.size()) {
      char32_t r = DecodeRune(value, i);
      if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) {
        const Error& cause = catalogrules::ErrNameNotSingleLine;
        // Both errors are listed as causes, so a caller can test for the invalid value or for the
        // more exact reason.
        return Fail(Errorw(fmt::format("{}: option set value {} must not contain control characters: {}",
                                       ErrOptionSetValueInvalid, Quote(value), cause),
                           {ErrOptionSetValueInvalid, cause}));
      }
    }
    // Texts are compared exactly, so Red and red both pass here. Should the database compare more
    // strictly, the unique violation handled at the write gives the same refusal.
    if (!texts.insert(value).second) {
      return Fail(Errorw(fmt::format("{}: {}", ErrOptionSetValueExists, value), {ErrOptionSetValueExists}));
    }
    out.push_back({std::move(id), std::move(value)});
  }
  return out;
}

// A request that has passed the checks needing no database: ids are trimmed, and a name, if given,
// is not blank. runSave expects a request in this state, whether it comes from
// prepareOptionSetSave or is put together by RetireOptionSet.
struct PreparedSave {
  OptionSetSave req;
  bool own_name = false;  // composed by the store itself
};

Result<PreparedSave> prepareOptionSetSave(const OptionSetSave& in) {
  PreparedSave p{in};
  p.req.ID = TrimmedCopy(in.ID);
  if (p.req.ID.empty()) return Fail(Error("missing id"));
  // A missing name means "leave it as stored" and is passed on as missing, whereas a name that is
  // given but blank is refused. Missing values are treated the same way.
  if (p.req.Name) {
    std::string name(TrimUnicodeSpace(*p.req.Name));
    if (name.empty()) return Fail(Error("the option set name must not be blank"));
    p.req.Name = std::move(name);
  }
  if (p.req.Values) {
    auto v = normalizeOptionSetValues(*p.req.Values);
    if (!v) return Fail(v.error());
    p.req.Values = std::move(*v);
  }
  return p;
}

// Makes the stored values match the list: read, check, delete, park, then write in list order. It
// writes in several steps and does not undo them itself, so it has to run inside the savepoint
// that runSave opens.
Status replaceOptionSetValuesTx(const Context& ctx, db::Querier& q, std::string_view set_id,
                                const std::vector<OptionSetValueInput>& values) {
  std::map<std::string, std::string> current;
  {
    // The inner block ends the life of the row reader before the first write to the same table.
    auto rows = q.Query(ctx, "SELECT id, value FROM option_set_values WHERE option_set_id = ?", set_id);
    if (!rows) return Fail(Wrap(rows.error(), "save option set: read values"));
    std::string id, value;
    while (rows->Next()) {
      if (auto st = rows->Scan(id, value); !st) return Fail(Wrap(st.error(), "save option set: read values"));
      current[id] = value;
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "save option set: read values"));
  }
  // Every text is checked before anything is written. The vector runs parallel to values, so
  // texts[p] belongs to values[p].
  std::vector<std::string> texts;
  std::set<std::string> listed;
  for (const auto& e : values) {
    // Stays empty for an id this set does not have yet, which is how checkReceivedName can tell a
    // new text from a stored one. It is a view into current, so that map must not change inside
    // the loop.
    std::optional<std::string_view> stored;
    if (auto it = current.find(e.ID); it != current.end()) stored = it->second;
    auto text = checkReceivedName(stored, e.Value);
    if (!text) return Fail(Errorw(fmt::format("option set value {}: {}", e.ID, text.error()), {text.error()}));
    texts.push_back(std::move(*text));
    listed.insert(e.ID);
  }
  // Deleting first frees the texts of dropped values. If id 1 with Red is dropped and a new id 3
  // also says Red, the insert below would otherwise collide with the old row.
  for (const auto& [id, text] : current) {
    if (listed.contains(id)) continue;
    if (auto r = q.Exec(ctx, "DELETE FROM option_set_values WHERE id = ?", id); !r) {
      return Fail(Wrap(r.error(), "save option set: delete value"));
    }
  }
  // Kept values give up their texts first, so texts can move between values
  // (A and B swapped) without meeting the one-text-per-set rule half way.
  for (const auto& [id, text] : current) {
    if (!listed.contains(id)) continue;
    // The parked text is unique because the id is, and it cannot equal a wanted text because those
    // contain no control characters. It is built with a count because a plain "\0" literal would
    // give an empty string and lose the marker.
    std::string parked = std::string(1, '\0') + id;
    if (auto r = q.Exec(ctx, "UPDATE option_set_values SET value = ? WHERE id = ?", parked, id); !r) {
      return Fail(Wrap(r.error(), "save option set: park value"));
    }
  }
  // The position in the list becomes sort_order, so three values are always stored as 0, 1 and 2,
  // whatever gaps there were before.
  for (size_t p = 0; p < values.size(); ++p) {
    const auto& id = values[p].ID;
    const auto& text = texts[p];
    auto pos = static_cast<int64_t>(p);
    // A known id keeps its row and gets its final text, which also replaces the parked one. Every
    // parked row is reached here, because only listed ids were parked.
    if (current.contains(id)) {
      auto r = q.Exec(ctx, "UPDATE option_set_values SET value = ?, sort_order = ? WHERE id = ?", text, pos, id);
      if (!r && db::isUniqueViolation(r.error())) {
        return Fail(Errorw(fmt::format("{}: {}", ErrOptionSetValueExists, text), {ErrOptionSetValueExists}));
      }
      if (!r) return Fail(Wrap(r.error(), "save option set: update value"));
      continue;
    }
    // The set's own ids are all in current, so a match at this point has to belong to another set.
    // Checking first gives a clear message instead of a failed insert.
    auto elsewhere = db::rowExists(ctx, q, "SELECT 1 FROM option_set_values WHERE id = ?", id);
    if (!elsewhere) return Fail(Wrap(elsewhere.error(), "save option set: check value"));
    if (*elsewhere) return Fail(Errorf("option set value id {} belongs to another option set", id));
    auto r = q.Exec(ctx, "INSERT INTO option_set_values (id, option_set_id, value, sort_order) VALUES (?, ?, ?, ?)",
                    id, set_id, text, pos);
    if (!r && db::isUniqueViolation(r.error())) {
      return Fail(Errorw(fmt::format("{}: {}", ErrOptionSetValueExists, text), {ErrOptionSetValueExists}));
    }
    if (!r) return Fail(Wrap(r.error(), "save option set: insert value"));
  }
  return Ok();
}

// Loads the stored row, lays the given fields over it and writes the result. It leaves undoing to
// the caller, so a refusal after the first write depends on runSave's savepoint.
Result<OptionSetSaveResult> saveOptionSetTx(const Context& ctx, db::Querier& q, const PreparedSave& p) {
  const OptionSetSave& req = p.req;
  OptionSetSaveResult out;
  std::string name;
  bool active = true;
  {
    int64_t act = 1;
    auto st = q.QueryRow(ctx, "SELECT name, is_active FROM option_sets WHERE id = ?", req.ID).Scan(name, act);
    // Only "no such row" goes on to the create path; any other read error ends the save, so a
    // failed read is not mistaken for a new set.
    if (!st && !Is(st.error(), db::ErrNoRows)) return Fail(Wrap(st.error(), "save option set: load"));
    if (!st) {
      // Create permits a new row but does not demand one: with an id that already exists the save
      // is an ordinary update.
      if (!req.Create) return Fail(ErrOptionSetNotFound);
      if (!req.Name) return Fail(Error("a new option set needs a name"));
      out.Created = true;
      name.clear();
    } else {
      active = act == 1;
    }
  }
  if (req.Name) {
    // A name composed by RetireOptionSet is taken as it is, while a name from a request goes
    // through checkReceivedName together with the stored one.
    if (p.own_name) {
      name = *req.Name;
    } else {
      auto checked =
          checkReceivedName(out.Created ? std::nullopt : std::optional<std::string_view>(name), *req.Name);
      if (!checked) return Fail(checked.error());
      name = std::move(*checked);
    }
    // Retired sets are included, so an inactive set still holds its name until RetireOptionSet
    // changes it. The id test lets a set be saved under the name it already has.
    auto clash = db::rowExists(ctx, q, "SELECT 1 FROM option_sets WHERE name = ? AND id <> ?", name, req.ID);
    if (!clash) return Fail(Wrap(clash.error(), "save option set: name check"));
    if (*clash) return Fail(ErrOptionSetNameInUse);
    // Records that a name was given, not that it differs: sending the stored name again still
    // reports "name".
    out.Changed.push_back("name");
  }
  if (req.Active) {
    active = *req.Active;
    out.Changed.push_back("active");
  }
  // Both columns are written each time. A field missing from the request keeps the value loaded
  // above, and a new set without the flag starts out active.
  auto r = out.Created
               ? q.Exec(ctx, "INSERT INTO option_sets (id, name, is_active) VALUES (?, ?, ?)", req.ID, name, active)
               : q.Exec(ctx, "UPDATE option_sets SET name = ?, is_active = ? WHERE id = ?", name, active, req.ID);
  if (!r && db::isUniqueViolation(r.error())) return Fail(ErrOptionSetNameInUse);
  if (!r) return Fail(Wrap(r.error(), "save option set: write"));
  // This follows the write of the set so that the values of a new set have a row to belong to. A
  // missing list leaves the stored values alone, while an empty one deletes them all.
  if (req.Values) {
    if (auto st = replaceOptionSetValuesTx(ctx, q, req.ID, *req.Values); !st) return Fail(st.error());
    out.Changed.push_back("values");
  }
  out.Name = name;
  return out;
}

// Runs a prepared save in q's transaction or one of its own; a refusal inside
// a caller's transaction takes back its own statements.
Result<OptionSetSaveResult> runSave(const Context& ctx, db::Querier& q, const PreparedSave& p) {
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "save option set: begin"));
  OptionSetSaveResult out;
  // The result is handed out through out only when every step succeeded; an error returned from
  // the lambda is what makes the savepoint take the statements back.
  auto st = db::WithSavepoint(ctx, *tx, "option_set_save", [&]() -> Status {
    auto r = saveOptionSetTx(ctx, *tx, p);
    if (!r) return Fail(r.error());
    out = std::move(*r);
    return Ok();
  });
  // Returning before Commit leaves the scope uncommitted, so a transaction begun here is not kept.
  if (!st) return Fail(st.error());
  if (auto c = tx->Commit(); !c) return Fail(Wrap(c.error(), "save option set: commit"));
  return out;
}

}  // namespace

// Retired sets are included, and the order is that of the rowids, not of the names.
Result<std::vector<OptionSetView>> OptionSetRepo::ListOptionSets(const Context& ctx, db::Querier& q) const {
  return readSets(ctx, q, "SELECT id, name, is_active FROM option_sets ORDER BY rowid", {}, "list option sets",
                  "scan option set");
}

// The sets come in the item's own axis order, with the name deciding ties. Retired sets still
// linked to the item are included, and an item without sets gives an empty list.
Result<std::vector<OptionSetView>> OptionSetRepo::ItemOptionSets(const Context& ctx, db::Querier& q,
                                                                 std::string_view item_id) const {
  return readSets(ctx, q,
                  "SELECT s.id, s.name, s.is_active FROM item_option_sets ios JOIN option_sets s "
                  "ON s.id = ios.option_set_id WHERE ios.item_id = ? ORDER BY ios.axis_order, s.name",
                  {db::Value(std::string(item_id))}, "item option sets", "scan item option set");
}

// Reads the values of this one set directly, because attachValues would go through the whole value
// table. An unknown id is ErrOptionSetNotFound, while a set without values is returned with an
// empty list.
Result<OptionSetView> OptionSetRepo::GetOptionSet(const Context& ctx, db::Querier& q, std::string_view id) const {
  std::string key = TrimmedCopy(id);
  OptionSetView s;
  int64_t active = 0;
  auto st = q.QueryRow(ctx, "SELECT id, name, is_active FROM option_sets WHERE id = ?", key).Scan(s.ID, s.Name, active);
  if (!st && Is(st.error(), db::ErrNoRows)) return Fail(ErrOptionSetNotFound);
  if (!st) return Fail(Wrap(st.error(), "get option set"));
  s.IsActive = active == 1;
  auto values = db::collectRows<OptionSetValueView>(
      ctx, q, "SELECT id, value, sort_order FROM option_set_values WHERE option_set_id = ? ORDER BY sort_order, value",
      {db::Value(key)}, "get option set values", "scan option set value",
      [](db::Rows& r, OptionSetValueView& v) { return r.Scan(v.ID, v.Value, v.SortOrder); });
  if (!values) return Fail(values.error());
  s.Values = std::move(*values);
  return s;
}

// Only active items are listed, the same condition DeleteOptionSetIfUnused uses, so an empty list
// here matches what that method treats as unused. An unknown set id also gives an empty list, not
// an error.
Result<std::vector<AssignedItem>> OptionSetRepo::ItemsUsingOptionSet(const Context& ctx, db::Querier& q,
                                                                     std::string_view id) const {
  auto items = db::collectRows<AssignedItem>(
      ctx, q,
      "SELECT i.id, i.name, i.is_active FROM item_option_sets ios JOIN items i ON i.id = ios.item_id "
      "WHERE ios.option_set_id = ? AND i.is_active = 1 ORDER BY i.name, i.id",
      {db::Value(TrimmedCopy(id))}, "items using option set", "scan item using option set",
      [](db::Rows& r, AssignedItem& it) -> Status {
        int64_t active = 0;
        if (auto st = r.Scan(it.ID, it.Name, active); !st) return st;
        it.IsActive = active == 1;
        return Ok();
      });
  if (!items) return Fail(items.error());
  return items;
}

Result<std::vector<OptionSetAdmin>> OptionSetRepo::ListOptionSetsWithItems(const Context& ctx,
                                                                           db::Querier& q) const {
  auto sets = ListOptionSets(ctx, q);
  if (!sets) return Fail(sets.error());
  std::vector<OptionSetAdmin> out;
  std::map<std::string, size_t> at;
  for (auto& s : *sets) {
    // The index is stored before the push, when out.size() is still the place the set will take: 0
    // for the first one. The id has to be read before s is moved on the next line.
    at[s.ID] = out.size();
    out.push_back(OptionSetAdmin{std::move(s), {}});
  }
  if (out.empty()) return out;
  auto rows = q.Query(ctx,
                      "SELECT ios.option_set_id, i.id, i.name, i.is_active FROM item_option_sets ios "
                      "JOIN items i ON i.id = ios.item_id WHERE i.is_active = 1 "
                      "ORDER BY ios.option_set_id, i.name, i.id");
  if (!rows) return Fail(Wrap(rows.error(), "option set items"));
  std::string set_id;
  AssignedItem it;
  int64_t active = 0;
  while (rows->Next()) {
    if (auto st = rows->Scan(set_id, it.ID, it.Name, active); !st) return Fail(Wrap(st.error(), "scan option set item"));
    it.IsActive = active == 1;
    // The sets and their items come from two separate queries, so a link whose set was not in the
    // first result is passed over.
    if (auto f = at.find(set_id); f != at.end()) out[f->second].Items.push_back(it);
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "option set items"));
  return out;
}

// There is no name lookup before the insert; a name in use shows up as a unique violation and
// becomes ErrOptionSetNameInUse. The set starts active and without values.
Result<std::string> OptionSetRepo::CreateOptionSet(const Context& ctx, db::Querier& q, std::string_view name) const {
  auto checked = catalogrules::CheckCatalogName(name);
  if (!checked) return Fail(checked.error());
  if (checked->empty()) return Fail(Error("name required"));
  auto id = db::NewUUID();
  if (!id) return Fail(Wrap(id.error(), "insert option set"));
  auto r = q.Exec(ctx, "INSERT INTO option_sets (id, name, is_active) VALUES (?, ?, 1)", *id, *checked);
  if (!r && db::isUniqueViolation(r.error())) return Fail(ErrOptionSetNameInUse);
  if (!r) return Fail(Wrap(r.error(), "insert option set"));
  return *id;
}

Result<std::string> OptionSetRepo::AddOptionSetValue(const Context& ctx, db::Querier& q,
                                                     std::string_view option_set_id, std::string_view value) const {
  std::string set_id = TrimmedCopy(option_set_id);
  auto checked = catalogrules::CheckSingleLineName(value);
  if (!checked) return Fail(checked.error());
  if (set_id.empty()) return Fail(Error("option_set_id required"));
  if (checked->empty()) return Fail(Error("value required"));
  // The same limits as the whole-list save: a set this add could make would
  // be refused the next time its page saves the list.
  if (RuneCount(*checked) > kMaxOptionSetValueChars) {
    return Fail(Errorw(fmt::format("{}: option set value {} must be 1–{} characters", ErrOptionSetValueInvalid,
                                   Quote(*checked), kMaxOptionSetValueChars),
                       {ErrOptionSetValueInvalid}));
  }
  auto id = db::NewUUID();
  if (!id) return Fail(Wrap(id.error(), "insert option set value"));
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "insert option set value: begin"));
  // Count and insert go through the same transaction scope, and the refusals between them return
  // without committing.
  auto count = tx->QueryRow(ctx, "SELECT COUNT(*) FROM option_set_values WHERE option_set_id = ?", set_id)
                   .Get<int64_t>();
  if (!count) return Fail(Wrap(count.error(), "insert option set value: count"));
  // The test is "at least", because the new value comes on top: a set already at the limit is
  // refused and one below it may still grow by one.
  if (*count >= kMaxOptionSetValues) {
    return Fail(Errorw(fmt::format("{}: an option set can have at most {} values", ErrTooManyOptionSetValues,
                                   kMaxOptionSetValues),
                       {ErrTooManyOptionSetValues}));
  }
  // MAX without GROUP BY yields exactly one row even when nothing matches, so the INSERT has a row
  // to take in an empty set, where COALESCE makes the order 1. With stored orders 0, 1 and 2 the
  // new value gets 3 and goes last.
  auto r = tx->Exec(ctx,
                    "INSERT INTO option_set_values (id, option_set_id, value, sort_order) "
                    "SELECT ?1, ?2, ?3, COALESCE(MAX(sort_order) + 1, 1) FROM option_set_values WHERE option_set_id = ?2",
                    *id, set_id, *checked);
  if (!r && db::isUniqueViolation(r.error())) return Fail(ErrOptionSetValueExists);
  if (!r) return Fail(Wrap(r.error(), "insert option set value"));
  if (auto c = tx->Commit(); !c) return Fail(Wrap(c.error(), "insert option set value: commit"));
  return *id;
}

// Everything that can be refused without the database is refused before a transaction is begun.
Result<OptionSetSaveResult> OptionSetRepo::SaveOptionSet(const Context& ctx, db::Querier& q,
                                                         const OptionSetSave& req) const {
  auto p = prepareOptionSetSave(req);
  if (!p) return Fail(p.error());
  return runSave(ctx, q, *p);
}

// Checks the name by the catalog rules even if it equals the stored one, then saves with only the
// name set. Since Create stays off, an unknown id ends in ErrOptionSetNotFound; active state and
// values are untouched.
Status OptionSetRepo::RenameOptionSet(const Context& ctx, db::Querier& q, std::string_view id,
                                      std::string_view name) const {
  auto checked = catalogrules::CheckCatalogName(name);
  if (!checked) return Fail(checked.error());
  OptionSetSave req;
  req.ID = std::string(id);
  req.Name = std::move(*checked);
  auto r = SaveOptionSet(ctx, q, req);
  if (!r) return Fail(r.error());
  return Ok();
}

// Applies the single-line check only to new or changed texts, so a stored text that would not pass
// today does not block saving the rest of the list.
Status OptionSetRepo::ReplaceOptionSetValues(const Context& ctx, db::Querier& q, std::string_view id,
                                             const std::vector<OptionSetValueInput>& values) const {
  std::map<std::string, std::string> current;
  // If the set cannot be read, current stays empty and every text is checked as new. The error is
  // not reported here; SaveOptionSet loads the set again and gives its own.
  if (auto set = GetOptionSet(ctx, q, id)) {
    for (const auto& v : set->Values) current[v.ID] = v.Value;
  }
  std::vector<OptionSetValueInput> list;
  for (const auto& e : values) {
    std::string vid = TrimmedCopy(e.ID);
    std::string text = TrimmedCopy(e.Value);
    // With v1 stored as Red, sending v1 as " Red " counts as unchanged because the trimmed texts
    // are compared, while v1 as Blue or an unknown id is checked.
    if (auto it = current.find(vid); it == current.end() || it->second != text) {
      auto checked = catalogrules::CheckSingleLineName(e.Value);
      if (!checked) return Fail(checked.error());
    }
    // The entry is passed on as received, because SaveOptionSet trims it and checks ids and
    // duplicates itself.
    list.push_back(e);
  }
  OptionSetSave req;
  req.ID = std::string(id);
  req.Values = std::move(list);
  auto r = SaveOptionSet(ctx, q, req);
  if (!r) return Fail(r.error());
  return Ok();
}

// Links from retired items do not count as use, so a set that only such items carry can be
// deleted. The usage check and the delete share one transaction scope. The result is false when no
// set has the id, which makes a repeated delete harmless.
Result<bool> OptionSetRepo::DeleteOptionSetIfUnused(const Context& ctx, db::Querier& q, std::string_view id) const {
  std::string key = TrimmedCopy(id);
  if (key.empty()) return Fail(Error("id required"));
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "delete option set: begin"));
  auto used = db::rowExists(ctx, *tx,
                            "SELECT 1 FROM item_option_sets ios JOIN items i ON i.id = ios.item_id "
                            "WHERE ios.option_set_id = ? AND i.is_active = 1",
                            key);
  if (!used) return Fail(Wrap(used.error(), "delete option set: usage check"));
  if (*used) return Fail(ErrOptionSetApplied);
  auto r = tx->Exec(ctx, "DELETE FROM option_sets WHERE id = ?", key);
  if (!r) return Fail(Wrap(r.error(), "delete option set"));
  if (auto c = tx->Commit(); !c) return Fail(Wrap(c.error(), "delete option set: commit"));
  return r->rows_affected > 0;
}

// Switches the set off and adds part of its id to the name, so that a new set can take the plain
// name. With id 1234567890, Size becomes "Size (12345678)", or "Size (1234567890)" if the shorter
// form is taken.
Status OptionSetRepo::RetireOptionSet(const Context& ctx, db::Querier& q, std::string_view id) const {
  std::string key = TrimmedCopy(id);
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "retire option set: begin"));
  std::string name;
  auto st = tx->QueryRow(ctx, "SELECT name FROM option_sets WHERE id = ?", key).Scan(name);
  if (!st && Is(st.error(), db::ErrNoRows)) return Fail(ErrOptionSetNotFound);
  if (!st) return Fail(Wrap(st.error(), "retire option set: load"));
  std::string short_suffix = fmt::format(" ({})", key.substr(0, std::min<size_t>(8, key.size())));
  std::string long_suffix = fmt::format(" ({})", key);
  std::string new_name = name;
  // A name that already ends in either suffix is kept, so retiring a set twice does not add a
  // second one.
  if (!name.ends_with(short_suffix) && !name.ends_with(long_suffix)) {
    new_name = name + long_suffix;
    // For an id of up to 8 characters both suffixes are the same text, so there is no shorter form
    // to try. Should the chosen name be taken after all, the name check inside runSave refuses it
    // with ErrOptionSetNameInUse.
    if (key.size() > 8) {
      auto taken = db::rowExists(ctx, *tx, "SELECT 1 FROM option_sets WHERE name = ? AND id <> ?",
                                 name + short_suffix, key);
      if (!taken) return Fail(Wrap(taken.error(), "retire option set: name check"));
      if (!*taken) new_name = name + short_suffix;
    }
  }
  PreparedSave p;
  p.req.ID = key;
  p.req.Name = new_name;
  p.req.Active = false;
  p.own_name = true;
  // Runs within the transaction begun above, so the name lookups and the write belong together,
  // and the change lasts only once the commit below has gone through.
  auto r = runSave(ctx, *tx, p);
  if (!r) return Fail(r.error());
  if (auto c = tx->Commit(); !c) return Fail(Wrap(c.error(), "retire option set: commit"));
  return Ok();
}

// An unknown id is not an error here: it gives a default ActiveState, while a row that was found
// sets the second member to true. The outer result carries a failed read and the inner optional a
// missing row, hence the double dereference.
Result<OptionSetRepo::ActiveState> OptionSetRepo::OptionSetActive(const Context& ctx, db::Querier& q,
                                                                  std::string_view id) const {
  auto v = db::QueryOptional<int64_t>(ctx, q, "SELECT is_active FROM option_sets WHERE id = ?", TrimmedCopy(id));
  if (!v) return Fail(Wrap(v.error(), "option set active"));
  if (!*v) return ActiveState{};
  return ActiveState{**v == 1, true};
}

}  // namespace cv::catalog
