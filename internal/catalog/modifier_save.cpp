// The validated whole-group save: one request creates or changes a group,
// replaces its options and attaches or detaches it, all or nothing.
#include <set>

#include "catimport/catalogrules/catalogrules.h"
#include "internal/base/text.h"
#include "internal/catalog/errors.h"
#include "internal/catalog/modifier_repo.h"
#include "internal/catalog/received_name.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/savepoint.h"
#include "internal/db/sql_lists.h"
#include "internal/db/sql_reads.h"

namespace cv::catalog {

namespace {

// Stops at the first option that breaks a rule and reports that one. An empty list passes, which
// lets a save clear a group's options. It only checks: the trimmed ids and names made here are
// thrown away, so replaceOptionsTx trims the ids again.
Status validateOptions(const std::vector<ModifierOption>& options) {
  if (options.size() > static_cast<size_t>(kMaxModifierOptions)) {
    return Fail(Errorf("a modifier group can have at most {} options", kMaxModifierOptions));
  }
  std::set<std::string> ids;
  for (const auto& o : options) {
    std::string id = TrimmedCopy(o.ID);
    if (id.empty()) return Fail(Error("every option needs an id"));
    // Ids are compared after trimming, so "oat" and " oat" count as the same option.
    // replaceOptionsTx relies on this: an existing id listed twice would be updated twice, and the
    // later entry would silently win.
    if (!ids.insert(id).second) return Fail(Errorf("option id {} is listed twice", id));
    std::string name(TrimUnicodeSpace(o.Name));
    // The length is taken from the trimmed name, so a name of nothing but spaces counts 0 and is
    // refused.
    size_t chars = RuneCount(name);
    if (chars == 0 || chars > kMaxModifierOptionNameChars) {
      return Fail(Errorf("option name {} must be 1–{} characters", Quote(name), kMaxModifierOptionNameChars));
    }
    if (o.PriceDeltaMinor < 0 || o.PriceDeltaMinor > kMaxModifierPriceDelta) {
      return Fail(Errorf("option {}: the price change must be between 0 and {}", name, kMaxModifierPriceDelta));
    }
  }
  return Ok();
}

// An id may repeat within one list, since saveGroupTx dedupes each list later, but it may not
// stand in both. The attach loops run before the detach loops, so such an id would be linked and
// at once unlinked. Attaching " food" while detaching "food" is refused, as both trim to "food".
// The size limit counts the entries as received, repeats included.
Status checkPair(const std::vector<std::string>& attach, const std::vector<std::string>& detach) {
  if (attach.size() > kMaxModifierAttachIDs || detach.size() > kMaxModifierAttachIDs) {
    return Fail(Errorf("at most {} ids per attach or detach list", kMaxModifierAttachIDs));
  }
  std::set<std::string> detached;
  for (const auto& d : detach) detached.insert(TrimmedCopy(d));
  for (const auto& a : attach) {
    std::string id = TrimmedCopy(a);
    if (detached.contains(id)) return Fail(Errorf("{} is both attached and detached", id));
  }
  return Ok();
}

// Every check that needs no database, in the order the refusals are given.
Result<ModifierGroupSave> prepareGroupSave(ModifierGroupSave req) {
  // req is this function's own copy. The trimmed id and name are written into it and returned, and
  // saveGroupTx uses that id as it stands in every statement.
  req.ID = TrimmedCopy(req.ID);
  if (req.ID.empty()) return Fail(Error("missing id"));
  // No name at all means the stored one is kept; a name that is present but blank is an error.
  if (req.Name) {
    std::string name(TrimUnicodeSpace(*req.Name));
    if (name.empty()) return Fail(Error("the modifier group name must not be blank"));
    req.Name = std::move(name);
  }
  if (req.SortOrder && *req.SortOrder < 0) return Fail(Error("the sort order must not be negative"));
  if (req.Options) {
    if (auto st = validateOptions(*req.Options); !st) return Fail(st.error());
  }
  if (auto st = checkPair(req.AttachCategoryIDs, req.DetachCategoryIDs); !st) return Fail(st.error());
  if (auto st = checkPair(req.AttachItemIDs, req.DetachItemIDs); !st) return Fail(st.error());
  return req;
}

// Takes a query with one placeholder for the id and tells a failed read, which is wrapped, from a
// row that is not there. The refusal is prefix, id and suffix joined, for instance "item tea does
// not exist on this till", so the caller's pieces must carry their own spaces.
Status requireRowTx(const Context& ctx, db::Querier& q, std::string_view sql, std::string_view id,
                    std::string_view missing_fmt_prefix, std::string_view missing_suffix) {
  auto found = db::rowExists(ctx, q, sql, id);
  if (!found) return Fail(Wrap(found.error(), "save modifier group"));
  if (!*found) return Fail(Error(fmt::format("{}{}{}", missing_fmt_prefix, id, missing_suffix)));
  return Ok();
}

// Brings the stored options in line with the list: names are checked first, then listed options
// are updated or inserted, then the rest are deleted. With oat and soy stored and rice, oat
// listed, rice is inserted at position 0, oat is updated to position 1 and soy is deleted. The
// position in the list becomes sort_order; the SortOrder and GroupID carried by an option are not
// read.
Status replaceOptionsTx(const Context& ctx, db::Querier& q, std::string_view group_id,
                        const std::vector<ModifierOption>& options) {
  std::map<std::string, std::string> current;
  {
    auto rows = q.Query(ctx, "SELECT id, name FROM item_modifier_options WHERE group_id = ?", group_id);
    if (!rows) return Fail(Wrap(rows.error(), "save modifier group: read options"));
    std::string id, name;
    while (rows->Next()) {
      if (auto st = rows->Scan(id, name); !st) return Fail(Wrap(st.error(), "save modifier group: read options"));
      current[id] = name;
    }
    // A loop cut short by a read error would leave current incomplete, and an option missing from
    // it would be taken for a new one, then refused as another group's.
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "save modifier group: read options"));
  }
  std::vector<std::string> names;
  for (const auto& o : options) {
    std::string id = TrimmedCopy(o.ID);
    // Stays empty for an id this group does not hold, which is how checkReceivedName is told that
    // there is no earlier name. The view points into current, which is not changed after the read
    // above.
    std::optional<std::string_view> stored;
    if (auto it = current.find(id); it != current.end()) stored = it->second;
    auto name = checkReceivedName(stored, o.Name);
    if (!name) return Fail(Errorw(fmt::format("option {}: {}", id, name.error()), {name.error()}));
    // names runs parallel to options, so names[i] below is the checked name of options[i].
    names.push_back(std::move(*name));
  }
  std::set<std::string> listed;
  for (size_t i = 0; i < options.size(); ++i) {
    const auto& o = options[i];
    std::string id = TrimmedCopy(o.ID);
    listed.insert(id);
    // current holds only this group's ids, so the update can select by id alone without reaching
    // into another group.
    if (current.contains(id)) {
      auto r = q.Exec(ctx,
                      "UPDATE item_modifier_options SET name = ?, price_delta_minor = ?, sort_order = ?, "
                      "is_active = ? WHERE id = ?",
                      names[i], o.PriceDeltaMinor, static_cast<int64_t>(i), o.IsActive, id);
      if (!r) return Fail(Wrap(r.error(), "save modifier group: update option"));
      continue;
    }
    // The id is not among this group's options and the list has no repeats, so a row found here
    // must be another group's. Refusing keeps a save from taking over or altering that option.
    auto elsewhere = db::rowExists(ctx, q, "SELECT 1 FROM item_modifier_options WHERE id = ?", id);
    if (!elsewhere) return Fail(Wrap(elsewhere.error(), "save modifier group: check option"));
    if (*elsewhere) return Fail(Errorf("option id {} belongs to another modifier group", id));
    auto r = q.Exec(ctx,
                    "INSERT INTO item_modifier_options (id, group_id, name, price_delta_minor, sort_order, is_active) "
                    "VALUES (?, ?, ?, ?, ?, ?)",
                    id, group_id, names[i], o.PriceDeltaMinor, static_cast<int64_t>(i), o.IsActive);
    if (!r) return Fail(Wrap(r.error(), "save modifier group: insert option"));
  }
  // Whatever was stored but not listed goes. With an empty list that is every option of the group.
  for (const auto& [id, name] : current) {
    if (listed.contains(id)) continue;
    if (auto r = q.Exec(ctx, "DELETE FROM item_modifier_options WHERE id = ?", id); !r) {
      return Fail(Wrap(r.error(), "save modifier group: delete option"));
    }
  }
  return Ok();
}

// Table and column names cannot be bound as SQL parameters, so attachTx and detachTx format them
// into the statement text. Only the constants below should supply them; owner and group ids stay
// bound values.
struct linkKind {
  std::string_view table;   // closed set: the two link tables
  std::string_view column;  // their owner column
};
constexpr linkKind kCategoryLinks{"category_modifier_group_links", "category_id"};
constexpr linkKind kItemLinks{"item_modifier_group_links", "item_id"};

// A new link goes after the owner's last group; an existing one keeps its place.
Status attachTx(const Context& ctx, db::Querier& q, const linkKind& k, std::string_view owner,
                std::string_view group_id, std::string_view context) {
  // MAX without GROUP BY yields one row even when the owner has no links: it is then NULL and
  // COALESCE makes the position 0. An owner with links at 0, 1 and 2 gets 3. A pair already linked
  // hits the conflict clause and is left alone, so attaching twice is no error. ?1 is used twice,
  // which is why two bound values are enough.
  auto sql = fmt::format(
      "INSERT INTO {0} ({1}, group_id, sort_order) SELECT ?1, ?2, COALESCE(MAX(sort_order) + 1, 0) FROM {0} "
      "WHERE {1} = ?1 ON CONFLICT({1}, group_id) DO NOTHING",
      k.table, k.column);
  if (auto r = q.Exec(ctx, sql, owner, group_id); !r) return Fail(Wrap(r.error(), context));
  return Ok();
}

// Deleting no row counts as success, so detaching a group that was not linked passes.
Status detachTx(const Context& ctx, db::Querier& q, const linkKind& k, std::string_view owner,
                std::string_view group_id, std::string_view context) {
  auto sql = fmt::format("DELETE FROM {} WHERE {} = ? AND group_id = ?", k.table, k.column);
  if (auto r = q.Exec(ctx, sql, owner, group_id); !r) return Fail(Wrap(r.error(), context));
  return Ok();
}

// Starts from the stored row, or from defaults for a new group, lays the request's fields over it
// and checks the combined result before writing. A refusal can still come after some writes, in
// the options or links, and nothing is undone here: the caller's savepoint does that.
Result<ModifierGroupSaveResult> saveGroupTx(const Context& ctx, db::Querier& q, const ModifierGroupSave& req) {
  ModifierGroupSaveResult out;
  std::string name;
  // These are the values of a new group when the request leaves them out: optional, active, at
  // least 0 and at most 1 choice.
  bool required = false, active = true;
  int64_t min_select = 0, max_select = 1;
  {
    int64_t req_i = 0, act_i = 1;
    auto st = q.QueryRow(ctx,
                         "SELECT name, required, min_select, max_select, is_active FROM item_modifier_groups "
                         "WHERE id = ?",
                         req.ID)
                  .Scan(name, req_i, min_select, max_select, act_i);
    // A missing row is not a failure by itself: it leads to an insert if Create is set. Create
    // with an id that already exists falls through to an ordinary update.
    if (!st && !Is(st.error(), db::ErrNoRows)) return Fail(Wrap(st.error(), "save modifier group: load"));
    if (!st) {
      if (!req.Create) return Fail(ErrModifierGroupNotFound);
      if (!req.Name) return Fail(Error("a new modifier group needs a name"));
      out.Created = true;
      name.clear();
    } else {
      required = req_i == 1;
      active = act_i == 1;
    }
  }
  // Changed lists the fields the request sent, even when the value equals the stored one.
  if (req.Active) {
    active = *req.Active;
    out.Changed.push_back("active");
  }
  if (req.Name) {
    // name still holds the stored name and the view points at it, so it is replaced only after the
    // check has returned.
    auto checked = checkReceivedName(out.Created ? std::nullopt : std::optional<std::string_view>(name), *req.Name);
    if (!checked) return Fail(checked.error());
    name = std::move(*checked);
    out.Changed.push_back("name");
  }
  // Only active groups compete for a name, so an inactive one may share it. Switching a group back
  // on runs the check too, with its stored name if none was sent. The id <> ? term lets a group
  // keep its own name.
  if ((req.Name || req.Active) && active) {
    auto clash = db::rowExists(ctx, q,
                               "SELECT 1 FROM item_modifier_groups WHERE is_active = 1 AND id <> ? "
                               "AND lower(name) = lower(?)",
                               req.ID, name);
    if (!clash) return Fail(Wrap(clash.error(), "save modifier group: name check"));
    if (*clash) return Fail(Errorf("a modifier group named {} already exists", name));
  }
  if (req.Required) {
    required = *req.Required;
    out.Changed.push_back("required");
  }
  if (req.MinSelect) {
    min_select = *req.MinSelect;
    out.Changed.push_back("min_select");
  }
  if (req.MaxSelect) {
    max_select = *req.MaxSelect;
    out.Changed.push_back("max_select");
  }
  // The merged values are tested, not just those sent: with 0 to 2 stored, a request raising only
  // the minimum to 3 is refused because 2 < 3.
  if (min_select < 0 || max_select < 1 || max_select < min_select || max_select > kMaxModifierSelect) {
    return Fail(Errorf("choose at least {} and at most {} is not allowed: 0 ≤ at least ≤ at most ≤ {}, and at most ≥ 1",
                       min_select, max_select, kMaxModifierSelect));
  }
  // Likewise merged: setting only Required on a group whose stored minimum is 0 fails here.
  if (required && min_select < 1) return Fail(Error("a required modifier group must ask for at least 1 choice"));
  if (out.Created) {
    auto r = q.Exec(ctx,
                    "INSERT INTO item_modifier_groups (id, name, required, min_select, max_select, sort_order, "
                    "is_active) VALUES (?, ?, ?, ?, ?, 0, ?)",
                    req.ID, name, required, min_select, max_select, active);
    if (!r) return Fail(Wrap(r.error(), "save modifier group: insert"));
  } else {
    // Every column is written, those not sent with the value loaded above. It runs even when the
    // request changes only options or links, so updated_at moves on each save of an existing
    // group.
    auto r = q.Exec(ctx,
                    "UPDATE item_modifier_groups SET name = ?, required = ?, min_select = ?, max_select = ?, "
                    "is_active = ?, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE id = ?",
                    name, required, min_select, max_select, active, req.ID);
    if (!r) return Fail(Wrap(r.error(), "save modifier group: update"));
  }
  // A new group was inserted at position 0, so a requested position is set here for new and
  // existing groups alike.
  if (req.SortOrder) {
    auto r = q.Exec(ctx,
                    "UPDATE item_modifier_groups SET sort_order = ?, updated_at = strftime('%Y-%m-%d %H:%M:%f', "
                    "'now') WHERE id = ?",
                    *req.SortOrder, req.ID);
    if (!r) return Fail(Wrap(r.error(), "save modifier group: sort order"));
    out.Changed.push_back("sort_order");
  }
  // No option list leaves the stored options untouched, whereas an empty list deletes them all.
  if (req.Options) {
    if (auto st = replaceOptionsTx(ctx, q, req.ID, *req.Options); !st) return Fail(st.error());
    out.Changed.push_back("options");
  }
  // The group row is already written by now, so the links can name it. Attaching asks for an
  // active category; detaching below asks only that the row exists, so a link to a retired
  // category can still be removed.
  for (const auto& id : db::dedupeIDs(req.AttachCategoryIDs)) {
    if (auto st = requireRowTx(ctx, q, "SELECT 1 FROM categories WHERE id = ? AND is_active = 1", id, "category ",
                               " does not exist on this till or is deleted");
        !st) {
      return Fail(st.error());
    }
    if (auto st = attachTx(ctx, q, kCategoryLinks, id, req.ID, "save modifier group: attach category"); !st) {
      return Fail(st.error());
    }
  }
  for (const auto& id : db::dedupeIDs(req.DetachCategoryIDs)) {
    if (auto st = requireRowTx(ctx, q, "SELECT 1 FROM categories WHERE id = ?", id, "category ",
                               " does not exist on this till");
        !st) {
      return Fail(st.error());
    }
    if (auto st = detachTx(ctx, q, kCategoryLinks, id, req.ID, "save modifier group: detach category"); !st) {
      return Fail(st.error());
    }
  }
  // For items, existence is enough both ways; is_active is not looked at.
  for (const auto& id : db::dedupeIDs(req.AttachItemIDs)) {
    if (auto st = requireRowTx(ctx, q, "SELECT 1 FROM items WHERE id = ?", id, "item ", " does not exist on this till");
        !st) {
      return Fail(st.error());
    }
    if (auto st = attachTx(ctx, q, kItemLinks, id, req.ID, "save modifier group: attach item"); !st) {
      return Fail(st.error());
    }
  }
  for (const auto& id : db::dedupeIDs(req.DetachItemIDs)) {
    if (auto st = requireRowTx(ctx, q, "SELECT 1 FROM items WHERE id = ?", id, "item ", " does not exist on this till");
        !st) {
      return Fail(st.error());
    }
    if (auto st = detachTx(ctx, q, kItemLinks, id, req.ID, "save modifier group: detach item"); !st) {
      return Fail(st.error());
    }
  }
  if (!req.AttachCategoryIDs.empty() || !req.DetachCategoryIDs.empty()) out.Changed.push_back("categories");
  if (!req.AttachItemIDs.empty() || !req.DetachItemIDs.empty()) out.Changed.push_back("items");
  out.Name = name;
  return out;
}

}  // namespace

Result<ModifierGroupSaveResult> ModifierRepo::SaveGroup(const Context& ctx, db::Querier& q,
                                                        const ModifierGroupSave& req) const {
  // These checks come before the transaction, so a request refused by them runs no statement.
  auto prepared = prepareGroupSave(req);
  if (!prepared) return Fail(prepared.error());
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "save modifier group: begin"));
  // Inside a caller's transaction a refused save must not leave its first
  // statements behind for the caller to commit: the savepoint takes them back.
  ModifierGroupSaveResult out;
  auto st = db::WithSavepoint(ctx, *tx, "modifier_group_save", [&]() -> Status {
    auto r = saveGroupTx(ctx, *tx, *prepared);
    if (!r) return Fail(r.error());
    out = std::move(*r);
    return Ok();
  });
  if (!st) return Fail(st.error());
  // out is handed back only after the commit succeeds; a failed commit returns the error instead
  // of a result.
  if (auto c = tx->Commit(); !c) return Fail(Wrap(c.error(), "save modifier group: commit"));
  return out;
}

}  // namespace cv::catalog
