// "settings.set.v1" (the writable on/off settings an assistant may see) and
// "stock.adjust.v1" (signed changes at this till's stock location). Neither
// has a check step: each compares what the plan saw inside its transaction.
#include <cmath>
#include <set>

#include "internal/agentaction/internal.h"
#include "internal/audit/audit_repo.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/settings/agent_settings.h"
#include "internal/settings/settings_repo.h"
#include "internal/stock/stock_repo.h"

namespace cv::agentaction {

namespace {

using nlohmann::json;

// ---- settings ----

constexpr size_t kMaxSettings = 10;

// The entry belongs to the settings lookup and is not owned here. It is kept in the proposal's
// arguments until apply, so it must stay valid that long. After parsing it is never null.
struct settingChange {
  const settings::AgentSetting* entry = nullptr;
  bool on = false;
};

// Each condition serves a later step: the bool kind lets currentBool and the stored on/off values
// work, and the audit action names the row applySettingsSet writes. A null pointer, from an
// unknown key, answers false.
bool changeable(const settings::AgentSetting* s) {
  return s && s->Writable && s->Readable && s->Kind == "bool" && !s->AuditAction.empty();
}

// The plan passes the database and apply passes its transaction, so both read a setting by the
// same rule. Whether a row exists is passed on separately, leaving it to the setting to decide
// what a missing one means.
cv::Result<bool> currentBool(const Context& ctx, db::Querier& q, const settings::AgentSetting& s) {
  auto raw = settings::AgentSettingRaw(ctx, q, s.Key);
  if (!raw) return Fail(raw.error());
  return s.BoolState(raw->value_or(""), raw->has_value());
}

// Text holds a key here, not wording to show as it stands.
Value onOffValue(bool on) { return {.Kind = "key", .Text = on ? "agent.value.on" : "agent.value.off"}; }

// One bad entry refuses the whole list; nothing is dropped silently. Type errors are returned
// before the values are examined.
cv::Result<std::any> parseSettingsSet(std::string_view bytes) {
  auto v = decodeStrict(bytes, {"changes"});
  if (!v) return Fail(v.error());
  auto list = listMember(*v, "changes");
  if (!list) return Fail(list.error());
  if (list->empty() || list->size() > kMaxSettings) return Fail(invalid(fmt::format("1..{} changes", kMaxSettings)));
  std::vector<settingChange> out;
  // The views point at the keys of the settings entries, not at the decoded JSON, which is gone
  // after each round of the loop.
  std::set<std::string_view> keys;
  for (size_t i = 0; i < list->size(); ++i) {
    auto e = strictObject((*list)[i], fmt::format("changes[{}]", i), {"key", "value"});
    if (!e) return Fail(e.error());
    auto key = stringMember(*e, "key");
    auto value = stringMember(*e, "value");
    if (!key) return Fail(key.error());
    if (!value) return Fail(value.error());
    const settings::AgentSetting* s = settings::LookupAgentSetting(key->value_or(""));
    // The order matters: changeable rejects null before s is dereferenced. Repeated keys are
    // refused because apply reads and writes in one loop; a second change to the same key would
    // read the value just written and fail as changed.
    if (!changeable(s) || !keys.insert(s->Key).second) return Fail(invalid(fmt::format("changes[{}].key", i)));
    // A missing value compares unequal to both words and is refused here too. The words are
    // matched exactly, so "On" is refused.
    if (*value != "on" && *value != "off") return Fail(invalid(fmt::format("changes[{}].value must be on or off", i)));
    out.push_back({s, *value == "on"});
  }
  return std::any(std::move(out));
}

// Reads each current state and builds the rows to show, writing nothing. The state it returns
// holds one entry per change in the same order, and apply pairs them by index.
cv::Result<std::pair<std::vector<Row>, std::any>> planSettingsSet(const Context& ctx, const Env& env,
                                                                  const std::any& a) {
  const auto& changes = std::any_cast<const std::vector<settingChange>&>(a);
  std::vector<Row> rows;
  std::vector<bool> before;
  for (size_t i = 0; i < changes.size(); ++i) {
    auto cur = currentBool(ctx, *env.DB, *changes[i].entry);
    if (!cur) return Fail(cur.error());
    // A change that would alter nothing is refused, so each row of the proposal shows a real
    // difference.
    if (*cur == changes[i].on) {
      return Fail(invalid(fmt::format("changes[{}] is already {}", i, changes[i].on ? "on" : "off")));
    }
    before.push_back(*cur);
    rows.push_back({.ItemKey = std::string(changes[i].entry->LabelKey),
                    .FieldKey = "agent.field.setting",
                    .Before = onOffValue(*cur),
                    .After = onOffValue(changes[i].on)});
  }
  return std::pair{std::move(rows), std::any(std::move(before))};
}

// Each setting is compared, written and audited in turn. If the third has changed since the plan,
// the first two are already written in the transaction, and only the missing commit in Apply keeps
// them from taking effect.
cv::Result<Result> applySettingsSet(const Context& ctx, const Env& env, db::Querier& tx, const std::any& a,
                                    const std::any& s, const std::any&, const std::string& user_id) {
  const auto& changes = std::any_cast<const std::vector<settingChange>&>(a);
  const auto& before = std::any_cast<const std::vector<bool>&>(s);
  const std::string at = FormatRFC3339UTC(clock::Now());
  settings::SettingsRepo repo(*env.DB);
  Result res;
  for (size_t i = 0; i < changes.size(); ++i) {
    const auto& e = *changes[i].entry;
    // Read through tx rather than the database handle, so the comparison belongs to the same
    // transaction as the write below.
    auto cur = currentBool(ctx, tx, e);
    if (!cur) return Fail(cur.error());
    if (*cur != before[i]) return Fail(ErrValuesChanged);
    // On and off are stored in the form each setting defines, so the text written can differ
    // between settings. The same text is reported in the result.
    std::string stored(changes[i].on ? e.TrueValue : e.FalseValue);
    if (auto st = repo.Set(ctx, tx, e.Key, stored); !st) return Fail(st.error());
    if (auto st = audit::AuditRepo().InsertAudit(
            ctx, tx,
            {.ActorID = user_id, .EntityType = "settings", .EntityID = e.Key, .Action = e.AuditAction, .CreatedAt = at},
            json{{"enabled", changes[i].on}});
        !st) {
      return Fail(Wrap(st.error(), "settings audit"));
    }
    res.Settings.push_back({std::string(e.Key), stored});
    ++res.Changes;
  }
  return res;
}

// ---- stock ----

constexpr size_t kMaxAdjust = 50;
// The limit applies to the size of one change in either direction and is inclusive: -100000
// passes, 100000.5 does not.
constexpr double kMaxDelta = 100000;

// The delta is signed: negative takes stock away. An empty reason means none was given.
struct adjustChange {
  std::string item;
  double delta = 0;
  std::string reason;
};
// The location is fixed when the plan runs, so apply compares and writes at the same place even if
// the installed rules would choose another by then. The quantities are in the order of the
// changes.
struct adjustState {
  std::string location;
  std::vector<double> before;
};

// Checks only what the arguments themselves can show. Whether an item exists and has enough stock
// is left to planAdjust, which has the database.
cv::Result<std::any> parseAdjust(std::string_view bytes) {
  auto v = decodeStrict(bytes, {"changes"});
  if (!v) return Fail(v.error());
  auto list = listMember(*v, "changes");
  if (!list) return Fail(list.error());
  if (list->empty() || list->size() > kMaxAdjust) return Fail(invalid(fmt::format("1..{} changes", kMaxAdjust)));
  std::vector<adjustChange> out;
  std::set<std::string> ids;
  for (size_t i = 0; i < list->size(); ++i) {
    auto e = strictObject((*list)[i], fmt::format("changes[{}]", i), {"item_id", "delta", "reason"});
    if (!e) return Fail(e.error());
    auto id = stringMember(*e, "item_id");
    auto delta = numberMember(*e, "delta");
    auto reason = stringMember(*e, "reason");
    if (!id) return Fail(id.error());
    if (!delta) return Fail(delta.error());
    if (!reason) return Fail(reason.error());
    auto clean = cleanText(id->value_or(""), 64);
    // Duplicates are judged on the cleaned id, so "A1" and " A1 " count as the same item. With
    // each item listed once, the plan's before and after figures need not account for another
    // change in the same list.
    if (!clean || !ids.insert(*clean).second) return Fail(invalid(fmt::format("changes[{}].item_id", i)));
    // The missing case is tested first because the later tests read the number.
    if (!*delta || **delta == 0 || !std::isfinite(**delta) || std::fabs(**delta) > kMaxDelta) {
      return Fail(invalid(fmt::format("changes[{}].delta", i)));
    }
    adjustChange c{std::move(*clean), **delta, {}};
    // An absent or empty reason is accepted as none, but one of only white space goes to cleanText
    // and is refused.
    if (!reason->value_or("").empty()) {
      auto r = cleanText(**reason, 200);
      if (!r) return Fail(invalid(fmt::format("changes[{}].reason", i)));
      c.reason = std::move(*r);
    }
    out.push_back(std::move(c));
  }
  return std::any(std::move(out));
}

// Resolves the location once for the whole list, then tests every item and records its quantity
// before anything is proposed.
cv::Result<std::pair<std::vector<Row>, std::any>> planAdjust(const Context& ctx, const Env& env, const std::any& a) {
  const auto& changes = std::any_cast<const std::vector<adjustChange>&>(a);
  auto loc = resolveStockLocation(ctx, *env.DB);
  if (!loc) return Fail(loc.error());
  adjustState state{*loc, {}};
  auto negative_ok = settings::SettingsRepo(*env.DB).ShopStockUntracked(ctx, *env.DB);
  if (!negative_ok) return Fail(negative_ok.error());
  std::vector<Row> rows;
  for (size_t i = 0; i < changes.size(); ++i) {
    auto item = catalog::CatalogRepo().GetItem(ctx, *env.DB, changes[i].item);
    if (!item) return Fail(item.error());
    // Missing, inactive and untracked items get the same refusal.
    if (!*item || !(*item)->IsActive || (*item)->StockUntracked) {
      return Fail(invalid(fmt::format("changes[{}].item_id not a stock-tracked item", i)));
    }
    // applyAdjust must look up the quantity with the same key, or its comparison would be against
    // a different figure.
    auto qty = stock::StockRepo().CurrentQty(ctx, *env.DB, {*loc, changes[i].item, ""});
    if (!qty) return Fail(qty.error());
    // An item with no recorded quantity counts as zero; apply uses the same rule.
    double before = qty->value_or(0);
    // Only a reduction can be refused. With 3 in stock, -5 would give -2 and is refused unless the
    // shop setting allows it; with -4 in stock, +2 also gives -2 but passes, because it brings the
    // stock closer to zero.
    if (before + changes[i].delta < 0 && changes[i].delta < 0 && !*negative_ok) {
      return Fail(invalid(fmt::format("changes[{}].delta takes the stock below zero", i)));
    }
    state.before.push_back(before);
    rows.push_back({.Item = (*item)->Name,
                    .FieldKey = "agent.field.stock",
                    .Before = {.Kind = "number", .Number = before},
                    .After = {.Kind = "number", .Number = before + changes[i].delta}});
  }
  return std::pair{std::move(rows), std::any(std::move(state))};
}

// Works in two passes: every quantity is compared before the first movement is recorded, so a
// changed value is found before anything is written.
cv::Result<Result> applyAdjust(const Context& ctx, const Env&, db::Querier& tx, const std::any& a, const std::any& s,
                               const std::any&, const std::string& user_id) {
  const auto& changes = std::any_cast<const std::vector<adjustChange>&>(a);
  const auto& state = std::any_cast<const adjustState&>(s);
  stock::StockRepo repo;
  for (size_t i = 0; i < changes.size(); ++i) {
    auto qty = repo.CurrentQty(ctx, tx, {state.location, changes[i].item, ""});
    if (!qty) return Fail(qty.error());
    // Any difference stops the whole list. If the plan saw 3 and a sale has since left 2, the
    // after figure shown in the proposal would no longer be true.
    if (qty->value_or(0) != state.before[i]) return Fail(ErrValuesChanged);
  }
  Result res;
  for (const auto& c : changes) {
    // Records the signed change, not the new total, and the result reports that same change for
    // the item and location.
    auto mv = repo.RecordStockMovement(ctx, tx,
                                       {.ItemID = c.item,
                                        .LocationID = state.location,
                                        .Type = "adjust",
                                        .Quantity = c.delta,
                                        .Reason = c.reason,
                                        .ActorID = user_id});
    if (!mv) return Fail(Wrap(mv.error(), "record movement"));
    res.Stock.push_back({c.item, state.location, c.delta});
    ++res.Changes;
  }
  return res;
}

}  // namespace

// The three functions must agree on what the std::any values hold: a vector of settingChange as
// arguments and a vector of bool as state. A mismatch compiles and fails only at run time, when
// any_cast throws.
Action settingsSetAction() {
  return {.Name = "settings.set.v1",
          .Area = "settings",
          .RolePermission = "settings",
          .LabelKey = "agent.action.settings_set",
          .parse = parseSettingsSet,
          .plan = planSettingsSet,
          .apply = applySettingsSet};
}

// Here the arguments are a vector of adjustChange and the state is an adjustState; change them in
// all the functions that cast them.
Action stockAdjustAction() {
  return {.Name = "stock.adjust.v1",
          .Area = "stock",
          .RolePermission = "stock_management",
          .LabelKey = "agent.action.stock_adjust",
          .parse = parseAdjust,
          .plan = planAdjust,
          .apply = applyAdjust};
}

}  // namespace cv::agentaction
