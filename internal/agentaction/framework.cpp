// The registry, Prepare and Apply, the strict decoder, the text rules, the
// audit rows and the till's hooks.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <tuple>

#include <unicode/uchar.h>

#include "catimport/catalogrules/catalogrules.h"
#include "internal/agentaction/internal.h"
#include "internal/audit/audit_repo.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/stock/locations_repo.h"

namespace cv::agentaction {

using nlohmann::json;

const Error ErrInvalidArguments("agentaction: invalid arguments");
const Error ErrCeilingReached("agentaction: proposal ceiling reached");
// Both apply functions return this when a value read inside the transaction differs from the one
// the plan recorded, so a proposal made against old values is not carried out.
const Error ErrValuesChanged("agentaction: values changed since the proposal");

Error invalid(std::string detail) {
  return Errorw(ErrInvalidArguments.message() + ": " + detail, {ErrInvalidArguments});
}

namespace {

using Registry = std::map<std::string, Action, std::less<>>;

// Two actions under one name are treated as a programming error that stops the process, because
// emplace alone would silently keep the first and drop the second.
void registerAction(Registry& r, Action a) {
  if (r.contains(a.Name)) {
    std::fprintf(stderr, "agentaction: duplicate action %s\n", a.Name.c_str());
    std::abort();
  }
  // The name is copied before a is moved from; the map key must not depend on an object whose
  // contents are being moved in the same call.
  std::string name = a.Name;
  r.emplace(std::move(name), std::move(a));
}

// Built on first use, once even when several threads arrive together, and not changed afterwards.
// Lookup hands out pointers into this map and proposals keep them, so entries must not be removed
// or replaced while the program runs.
const Registry& registry() {
  static const Registry r = [] {
    Registry out;
    for (auto& a : {catalogCreateAction(), catalogUpdateAction(), settingsSetAction(), stockAdjustAction()}) {
      registerAction(out, a);
    }
    return out;
  }();
  return r;
}

// The page layer's rules (UseTillRules), installed when its screens register.
std::atomic<std::shared_ptr<const TillRules>>& tillRules() {
  // Allocated once and never deleted, so the holder is still usable by code that runs while other
  // static objects are being destroyed.
  static auto* r = new std::atomic<std::shared_ptr<const TillRules>>();
  return *r;
}

// Empty and zero fields are left out, so a reader of the audit data must take a missing field as
// empty or zero. A stock row going from 0 to 5 gives a before value with only its kind, and an
// after value with kind and number 5.
json valueJSON(const Value& v) {
  json o{{"kind", v.Kind}};
  if (!v.Text.empty()) o["text"] = v.Text;
  if (v.Minor != 0) o["minor"] = v.Minor;
  if (v.Number != 0) o["number"] = v.Number;
  return o;
}

}  // namespace

// Answers null for an unknown name. The pointer refers to the registry's own entry and stays valid
// for the rest of the run; callers do not own it.
const Action* Lookup(std::string_view name) {
  const auto& r = registry();
  auto it = r.find(name);
  return it == r.end() ? nullptr : &it->second;
}

// Runs parse, then plan, and opens no transaction itself. The arguments and state come back as
// std::any, whose real types are known to the action's own functions, so they must later go to
// Apply with the same action.
cv::Result<Prepared> Prepare(const Action& a, const Context& ctx, db::DB& db, std::string_view args) {
  if (args.empty() || args.size() > kMaxArgBytes) return Fail(ErrInvalidArguments);
  auto parsed = a.parse(args);
  if (!parsed) return Fail(parsed.error());
  auto planned = a.plan(ctx, Env{&db}, *parsed);
  if (!planned) return Fail(planned.error());
  return Prepared{std::move(*parsed), std::move(planned->first), std::move(planned->second)};
}

// The order is check, begin, apply, in_tx, commit. Any failure returns before Commit is reached,
// so an action may stop halfway through its writes and rely on this function not to commit them.
cv::Result<Result> Apply(const Action& a, const Context& ctx, db::DB& db, const std::any& args, const std::any& state,
                         const InTx& in_tx, const std::string& user_id) {
  // Stays empty for an action without a check step; its apply function must then not try to read a
  // value from it.
  std::any checked;
  if (a.check) {
    // Runs before the transaction is opened, so what it finds can be out of date by the time apply
    // runs. A comparison that must hold at the moment of writing belongs in apply.
    auto c = a.check(ctx, Env{&db}, args, state);
    if (!c) return Fail(c.error());
    checked = std::move(*c);
  }
  auto tx = db.Begin(ctx);
  if (!tx) return Fail(Errorw(fmt::format("agentaction {}: begin: {}", a.Name, tx.error()), {tx.error()}));
  auto res = a.apply(ctx, Env{&db}, *tx, args, state, checked, user_id);
  if (!res) return Fail(res.error());
  // The caller's hook sees the action's result and writes through the same transaction, so its
  // rows and the action's changes are committed together or not at all.
  if (in_tx) {
    if (auto st = in_tx(*tx, *res); !st) return Fail(st.error());
  }
  if (auto st = tx->Commit(); !st) {
    return Fail(Errorw(fmt::format("agentaction {}: commit: {}", a.Name, st.error()), {st.error()}));
  }
  return res;
}

// Keeps the address of the action, not a copy, so the action must outlive the proposal; entries
// from Lookup do. The proposal's ID is not filled in here.
Proposal NewProposal(std::string plugin_id, Operator op, const Action& a, Prepared p) {
  Proposal out;
  out.PluginID = std::move(plugin_id);
  out.Op = std::move(op);
  out.Act = &a;
  out.Rows = std::move(p.rows);
  out.Args = std::move(p.args);
  out.State = std::move(p.state);
  return out;
}

// ---- decoding ----

const json* member(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFoldASCII(it.key(), name)) return &it.value();
  }
  return nullptr;
}

// Refuses names outside the list but does not report missing ones; callers must test each member
// they need. The answer is a copy, so it does not depend on v afterwards.
cv::Result<json> strictObject(const json& v, std::string_view where, std::initializer_list<std::string_view> members) {
  if (!v.is_object()) return Fail(invalid(fmt::format("{} must be an object", where)));
  for (auto it = v.begin(); it != v.end(); ++it) {
    bool known = std::any_of(members.begin(), members.end(), [&](std::string_view m) { return EqualFoldASCII(it.key(), m); });
    if (!known) return Fail(invalid(fmt::format("unknown field {}", Quote(it.key()))));
  }
  return v;
}

// A text such as {"changes":[]} followed by x is refused as trailing data, while a cut-off
// {"changes": is refused as not a JSON value. The two are told apart by the wording of the
// library's message, so if that wording changed, only the detail would differ and the input would
// still be refused.
cv::Result<json> decodeStrict(std::string_view bytes, std::initializer_list<std::string_view> members) {
  json v;
  try {
    v = json::parse(bytes);
  } catch (const json::parse_error& e) {
    // The reader stops after one whole value; what follows it is trailing data.
    if (std::string_view(e.what()).find("expected end of input") != std::string_view::npos) {
      return Fail(invalid("trailing data"));
    }
    return Fail(invalid("not a JSON value"));
  }
  return strictObject(v, "the arguments", members);
}

// Absent and empty lists look the same to the caller, so an action that needs at least one entry
// must test for it, as both parsers with a "changes" list do.
cv::Result<std::vector<json>> listMember(const json& obj, std::string_view name) {
  const json* v = member(obj, name);
  if (!v || v->is_null()) return std::vector<json>{};
  if (!v->is_array()) return Fail(invalid(fmt::format("{} must be a list", name)));
  return std::vector<json>(v->begin(), v->end());
}

// The two layers mean different things: a failed result is a member of the wrong type, while an
// empty optional is one that is absent or null. Callers must test the result before looking
// inside.
cv::Result<std::optional<std::string>> stringMember(const json& obj, std::string_view name) {
  const json* v = member(obj, name);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return Fail(invalid(fmt::format("{} must be a string", name)));
  return std::optional<std::string>(v->get<std::string>());
}

cv::Result<std::optional<int64_t>> intMember(const json& obj, std::string_view name) {
  const json* v = member(obj, name);
  if (!v || v->is_null()) return std::optional<int64_t>{};
  // The parser keeps non-negative integers as unsigned, so the upper bound is tested before
  // converting: 9223372036854775807 passes, and 9223372036854775808 is refused instead of wrapping
  // to a negative number. 5.0 is held as a floating-point value and is refused too.
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))) {
    return std::optional<int64_t>(v->get<int64_t>());
  }
  return Fail(invalid(fmt::format("{} must be a whole number", name)));
}

// Whole numbers are accepted and converted, so 3 becomes 3.0. Limits on size are left to the
// caller.
cv::Result<std::optional<double>> numberMember(const json& obj, std::string_view name) {
  const json* v = member(obj, name);
  if (!v || v->is_null()) return std::optional<double>{};
  if (!v->is_number()) return Fail(invalid(fmt::format("{} must be a number", name)));
  return std::optional<double>(v->get<double>());
}

// ---- text rules ----

cv::Result<std::string> cleanName(std::string_view text, size_t max) {
  auto checked = catalogrules::CheckSingleLineName(text);
  if (!checked) {
    // Carries both the general error and the specific rule that failed, so neither is lost to the
    // caller.
    return Fail(Errorw(ErrInvalidArguments.message() + ": " + checked.error().message(),
                       {ErrInvalidArguments, checked.error()}));
  }
  // The limit counts code points, not bytes, and applies to the text the rule returned rather than
  // to the raw input.
  if (checked->empty() || RuneCount(*checked) > max) return Fail(ErrInvalidArguments);
  return std::move(*checked);
}

// Trims first, so outer white space does not count towards max and a text of only white space is
// refused as empty. UTF-8 is validated before the code points are counted.
std::optional<std::string> cleanText(std::string_view text, size_t max) {
  std::string_view t = TrimUnicodeSpace(text);
  if (t.empty() || !ValidUTF8(t) || RuneCount(t) > max) return std::nullopt;
  for (size_t i = 0; i < t.size();) {
    // DecodeRune moves i past the code point it read; the loop has no other step. The test refuses
    // the control ranges below 0x20 and 0x7f to 0x9f, so a line break inside the text is refused,
    // and also invisible format characters such as U+200B.
    char32_t r = DecodeRune(t, i);
    if (r == kInvalidRune || r < 0x20 || (r >= 0x7f && r <= 0x9f) || u_charType(static_cast<UChar32>(r)) == U_FORMAT_CHAR) {
      return std::nullopt;
    }
  }
  return std::string(t);
}

// Every accepted character is one byte, so the byte length is also the character count. The
// explicit ranges keep the answer independent of the locale.
bool barcodeShape(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
  });
}

// ---- hooks ----

cv::Result<std::string> TillRules::StockLocation(const Context& ctx, db::DB& db) const {
  return stock::LocationsRepo().EnsureStockLocation(ctx, db);
}

// Replaces the rules in one atomic step. A call already running holds its own reference to the old
// rules, which live until it ends; storing null brings back the defaults.
void UseTillRules(std::shared_ptr<const TillRules> rules) { tillRules().store(std::move(rules)); }

// With no rules installed the answer is empty, meaning no refusal.
std::string ProposeRefusal(const Context& ctx, const Action& a) {
  auto rules = tillRules().load();
  return rules ? rules->ProposeRefusal(ctx, a) : std::string();
}

cv::Result<std::string> resolveStockLocation(const Context& ctx, db::DB& db) {
  if (auto rules = tillRules().load()) return rules->StockLocation(ctx, db);
  return stock::LocationsRepo().EnsureStockLocation(ctx, db);
}

// ---- audit ----

Status Audit(const Context& ctx, db::Querier& q, std::string_view step, const Proposal& p, std::string_view result) {
  json rows = json::array();
  for (const auto& r : p.Rows) {
    json o{{"item", r.Item}, {"field", r.FieldKey}, {"before", valueJSON(r.Before)}, {"after", valueJSON(r.After)}};
    if (!r.ItemKey.empty()) o["item_key"] = r.ItemKey;
    rows.push_back(std::move(o));
  }
  json data{{"plugin", p.PluginID},
            {"operator", {{"user_id", p.Op.UserID}, {"role", p.Op.Role}}},
            {"action", p.Act ? p.Act->Name : std::string()},
            {"proposal", p.ID},
            {"rows", std::move(rows)},
            {"result", result}};
  const std::string action = "agent.action." + std::string(step);
  const std::string at = FormatRFC3339UTC(clock::Now());
  return audit::AuditRepo().InsertAudit(
      ctx, q, {.ActorID = p.Op.UserID, .EntityType = "plugin", .EntityID = p.PluginID, .Action = action, .CreatedAt = at},
      data);
}

// A failed write is logged and the loop goes on, so one bad row does not keep the others from
// being recorded. The pointers in the list must not be null.
void AuditExpired(const Context& ctx, db::DB* db, const std::vector<std::shared_ptr<const Proposal>>& expired) {
  if (!db) return;
  for (const auto& p : expired) {
    if (auto st = Audit(ctx, *db, "expired", *p, "expired"); !st) {
      logging::L().Warnf("agent action: audit expiry of {}: {}", p->ID, st.error());
    }
  }
}

// Adds an expired row for each open proposal and answers how many it added. With P1 and P2
// proposed and only P1 confirmed, it adds one row for P2 and returns 1; the next run finds P2
// decided and returns 0. It cannot tell a live proposal from an abandoned one, so it must run
// before new proposals are made.
cv::Result<int> AuditOrphanedProposals(const Context& ctx, db::DB& db) {
  // A proposal's outcome rows carry its id in their data; one without any
  // outcome was still open when the till stopped. Both reads go by the
  // plug-in audit rows' action, never through the plug-in's other rows (an
  // event's dispatch to it is one per sale), so the start does not slow down
  // as the books grow.
  using proposalKey = std::tuple<std::string, std::string, std::string>;  // plug-in, id's JSON type, id
  // The JSON type is part of the key because the number 7 and the string "7" read back as the same
  // text.
  std::set<proposalKey> decided;
  {
    auto rows = db.Query(ctx,
                         "SELECT entity_id, json_type(data_json, '$.proposal'), json_extract(data_json, '$.proposal') "
                         "FROM audit_log WHERE entity_type = 'plugin' AND action IN ('agent.action.expired', "
                         "'agent.action.cancelled', 'agent.action.refused', 'agent.action.confirmed')");
    if (!rows) return Fail(Wrap(rows.error(), "orphaned proposals"));
    while (rows->Next()) {
      const auto& st = rows->stmt();
      if (st.IsNull(2)) continue;  // matches no proposal
      decided.emplace(std::string(st.Text(0)), std::string(st.Text(1)), std::string(st.Text(2)));
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "orphaned proposals"));
  }
  auto rows = db.Query(ctx,
                       "SELECT COALESCE(actor_id, ''), entity_id, COALESCE(data_json, ''), "
                       "json_type(data_json, '$.proposal'), json_extract(data_json, '$.proposal') "
                       "FROM audit_log WHERE entity_type = 'plugin' AND action = 'agent.action.proposed'");
  if (!rows) return Fail(Wrap(rows.error(), "orphaned proposals"));
  int n = 0;
  const std::string at = FormatRFC3339UTC(clock::Now());
  // Rows are collected first and written after the scan has ended, so the loop does not insert
  // into audit_log while still reading it.
  std::vector<std::array<std::string, 3>> found;
  while (rows->Next()) {
    const auto& st = rows->stmt();
    if (!st.IsNull(4) &&
        decided.contains({std::string(st.Text(1)), std::string(st.Text(3)), std::string(st.Text(4))})) {
      continue;
    }
    found.push_back({std::string(st.Text(0)), std::string(st.Text(1)), std::string(st.Text(2))});
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  for (auto& [actor, plugin, text] : found) {
    // Parses without exceptions: malformed text gives a value that is not an object, and that row
    // is skipped and not counted.
    json data = json::parse(text, nullptr, false);
    if (!data.is_object()) continue;
    // Only the result is replaced. The proposal id is carried over, which is what makes the next
    // run count this proposal as decided.
    data["result"] = "expired";
    if (auto st = audit::AuditRepo().InsertAudit(
            ctx, db,
            {.ActorID = actor, .EntityType = "plugin", .EntityID = plugin, .Action = "agent.action.expired", .CreatedAt = at},
            data);
        !st) {
      // No transaction is opened here, so a later run can go on from the rows already written,
      // which then count as decided.
      return Fail(st.error());
    }
    ++n;
  }
  return n;
}

}  // namespace cv::agentaction
