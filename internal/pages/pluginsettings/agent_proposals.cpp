/*
 * Turns an operator's click on a confirm or cancel button into an applied, refused or cancelled
 * proposal, and draws the cards and item lists in plug-in views. Both routes end in decide, which
 * on a confirm peeks at the open proposal, asks for a manager's PIN if the role falls short, takes
 * the proposal from the shared store, checks the permissions again and applies the change. Once a
 * proposal is taken, each path answers with a notice and then tells the plug-in the outcome. Deps
 * is held by reference throughout, so it must outlive the routes and the till rules.
 */
#include "internal/pages/pluginsettings/agent_proposals.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "internal/agentaction/agentaction.h"
#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/percent.h"
#include "internal/base/text.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/eventbus/bus.h"
#include "internal/identity/auth_repo.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/numbers.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/errors.h"
#include "internal/pages/till_role.h"
#include "internal/plugins/manifest/installed.h"
#include "internal/plugins/permission_check.h"
#include "internal/pluginview/view.h"
#include "internal/pos/till_register.h"
#include "internal/render/render.h"
#include "platform/http/http.h"
#include "platform/template/value.h"

namespace cv::pages::pluginsettings {

namespace {

namespace aa = agentaction;

// The three permissions an agent action may need; no other one is ever
// allowed for an assistant's change.
bool agentRoleAllowed(std::string_view permission) {
  static constexpr std::string_view kAllowed[] = {"catalog_management", "stock_management", "settings"};
  return std::find(std::begin(kAllowed), std::end(kAllowed), permission) != std::end(kAllowed);
}

// Two gates: the fixed list first, then what the role holds in the database. A failed lookup
// counts as not held, so a database error refuses. Needs a non-null deps.Db.
bool agentRoleAllows(const Context& ctx, const Deps& deps, std::string_view permission, const auth::User& user) {
  if (!agentRoleAllowed(permission)) return false;
  auto held = identity::AuthRepo(*deps.Db).HasPermission(ctx, *deps.Db, user.Role, permission);
  return held && *held;
}

// approved: a manager's PIN stood in for the user's role.
std::string agentConfirmRefusal(const Context& ctx, const Deps& deps, const aa::Proposal& p, const auth::User& user,
                                bool approved) {
  // Manifest and grant are read again here because either may have changed while the proposal was
  // open. An empty return means go ahead; other text becomes the audit entry's result.
  auto m = plugins::manifest::InstalledManifest(ctx, *deps.Db, p.PluginID);
  if (!m) return "manifest unreadable";
  // A manifest that could not be read was told apart above; one that is absent counts here as not
  // declaring the permission.
  if (!*m || std::find((*m)->Permissions.begin(), (*m)->Permissions.end(), "ai.agent") == (*m)->Permissions.end()) {
    return "ai.agent not declared";
  }
  // The grant is per area: an action of area "stock" needs "ai.tools.write:stock".
  const std::string grant = "ai.tools.write:" + p.Act->Area;
  if (!plugins::CheckPermission(ctx, *deps.Db, p.PluginID, grant)) return grant + " not granted";
  if (!deps.AuthSvc) return "no role check";
  // A manager's approval replaces the role check alone; the manifest, the grant and the refusal
  // rules below still bind.
  if (!approved && !agentRoleAllows(ctx, deps, p.Act->RolePermission, user)) {
    return "role lacks " + p.Act->RolePermission;
  }
  return aa::ProposeRefusal(ctx, *p.Act);
}

void auditAgent(const Context& ctx, const Deps& deps, std::string_view step, const aa::Proposal& p,
                std::string_view result) {
  // A failed audit write is logged and does not stop the caller. The "confirmed" entry does not
  // come through here: decide writes it with the change itself.
  if (auto st = aa::Audit(ctx, *deps.Db, step, p, result); !st) {
    logging::L().Warnf("audit agent.action.{}: {}", step, st.error());
  }
}

// The plug-in hears the outcome in a task of its own; the operator's answer
// never waits for it.
void notifyAgentPlugin(const Deps& deps, const aa::Proposal& p, std::string_view status) {
  // The payload is built before the task starts, and the task captures its own values, so it needs
  // neither the proposal nor the request after decide returns.
  std::string payload =
      nlohmann::json{{"proposal", p.ID}, {"action", p.Act->Name}, {"status", std::string(status)}}.dump();
  deps.AsyncWork.Go("pages.agentActionResult", [db = deps.Db, plugin = p.PluginID, payload = std::move(payload)] {
    // The request's context may end once the answer is sent, so the task starts from a background
    // one, limited to five seconds.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    auto asked = eventbus::SharedBus(db).AskPlugin(ctx, plugin, "agent.action.result", payload);
    cancel();
    if (!asked) logging::L().Infof("agent.action.result to {}: {}", plugin, asked.error());
  });
}

void notice(http::ResponseWriter& w, http::Request& r, std::string_view locale, int status, std::string_view level,
            std::string_view key, std::string_view count = {}) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  // The notice reports a one-time outcome, so a cached copy must not be shown for a later click.
  // Headers go in before WriteHeader sends them.
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  std::string text = count.empty() ? l10n::T(locale, key).str() : l10n::Tf(locale, key, std::string(count));
  tmpl::Map data{{"Level", tmpl::Value(std::string(level))}, {"Text", tmpl::Value(std::move(text))}};
  render::RenderPartial("ui/partials/pluginview/agent_notice.html", tmpl::Value(std::move(data)))(w, r);
}

// Peek leaves the proposal open while a PIN is asked for, and Take then removes it, so a second
// confirm finds nothing and gets 409. Moving Take above the PIN check would use the proposal up on
// the first prompt.
void decide(const Deps& deps, http::ResponseWriter& w, http::Request& r, bool confirm) {
  const std::string locale = l10n::ResolveLocale(w, r);
  // Runs before the store is touched, so a cross-site post leaves the proposal open for its own
  // operator.
  if (r.header().Get("Sec-Fetch-Site") == "cross-site") return notice(w, r, locale, 403, "warn", "agent.notice.refused");
  const Context& ctx = r.context();
  auto user = auth::FromContext(r);
  const std::string id(r.PathValue("id"));
  const std::string session = auth::SessionKey(r);
  if (!user || !deps.Db) return notice(w, r, locale, 409, "warn", "agent.notice.invalid");
  // A cashier who asked the assistant has a manager approve the change with
  // a PIN; until then the proposal stays open.
  std::string confirmer = user->ID;
  bool approved = false;
  if (confirm) {
    // The lookup is tied to the user and the sign-in: the same user signed in a second time does
    // not find the proposal.
    auto open = aa::Proposals().Peek(ctx, deps.Db, id, user->ID, session);
    if (!open) return notice(w, r, locale, 409, "warn", "agent.notice.invalid");
    r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
    elevationCheck check = checkOrElevate(deps, r, open->Act->RolePermission, r.PostFormValue(kOverridePINField));
    // The prompt posts back to this same route with the PIN and names the card by its id, so a
    // wrong PIN can be tried again.
    if (check.Outcome == elevationOutcome::kRefused) {
      return renderElevationPrompt(w, r, "/ui/agent/proposals/" + id + "/confirm", "#agent-card-" + id,
                                   l10n::T(locale, open->Act->LabelKey).str(), {}, check);
    }
    if (check.Outcome == elevationOutcome::kApproved) {
      // Apply gets the approving manager as the confirmer, so the change is recorded under that
      // manager and not the cashier.
      confirmer = check.ApproverID;
      approved = true;
    }
  }
  // The Peek above reserves nothing, so the proposal may be gone by now; that also answers 409.
  std::shared_ptr<const aa::Proposal> p = aa::Proposals().Take(ctx, deps.Db, id, user->ID, session);
  if (!p) return notice(w, r, locale, 409, "warn", "agent.notice.invalid");
  // Cancelling changes no data, so it needs no PIN and no permission check.
  if (!confirm) {
    auditAgent(ctx, deps, "cancelled", *p, "cancelled");
    notice(w, r, locale, 200, "info", "agent.notice.cancelled");
    return notifyAgentPlugin(deps, *p, "cancelled");
  }
  // The proposal is already taken, so a refusal from here on is final and the operator has to ask
  // the assistant again.
  if (std::string why = agentConfirmRefusal(ctx, deps, *p, *user, approved); !why.empty()) {
    auditAgent(ctx, deps, "refused", *p, why);
    notice(w, r, locale, 403, "warn", "agent.notice.refused");
    return notifyAgentPlugin(deps, *p, "refused");
  }
  // p->State lets Apply notice values that moved since the proposal: stock proposed at 0 that now
  // stands at -1 ends in ErrValuesChanged. The callback writes its audit row through the tx it is
  // given, to keep the record with the change, and hands any error back to Apply.
  auto res = aa::Apply(
      *p->Act, ctx, *deps.Db, p->Args, p->State,
      [&](db::Querier& tx, const aa::Result& res) {
        return aa::Audit(ctx, tx, "confirmed", *p, fmt::format("applied {}", res.Changes));
      },
      confirmer);
  if (!res) {
    // Stale values are an expected outcome, so they get a 409 and their own text, with no warning
    // in the log.
    if (Is(res.error(), aa::ErrValuesChanged)) {
      auditAgent(ctx, deps, "refused", *p, "stale");
      notice(w, r, locale, 409, "warn", "agent.notice.stale");
      return notifyAgentPlugin(deps, *p, "stale");
    }
    logging::L().Warnf("agent action {} ({}) failed: {}", p->Act->Name, p->PluginID, res.error());
    auditAgent(ctx, deps, "refused", *p, "failed");
    // The status and text follow the kind of error: a full disk answers 507 with the storage
    // message, not the general failure text.
    notice(w, r, locale, writeErrorStatus(res.error()), "error", writeErrorKey(res.error(), "agent.notice.failed"));
    return notifyAgentPlugin(deps, *p, "failed");
  }
  // Announced only after Apply succeeded. A zero delta has nothing to tell, and a failed publish
  // is just logged because the stock has already changed.
  for (const auto& s : res->Stock) {
    if (s.Delta == 0) continue;
    auto pub = eventbus::SharedBus(deps.Db).PublishStockAdjusted(
        ctx, {.ItemID = s.ItemID, .DeltaQty = s.Delta, .Reason = "adjustment", .Location = s.LocationID,
              .AdjustedAt = clock::Now()});
    if (!pub) logging::L().Warnf("agent action: publish stock.adjusted: {}", pub.error());
  }
  if (!res->Stock.empty()) {
    const std::string tables[] = {"stock"};
    deps.NudgeLink(tables);
  }
  // The running state holds its own copy of this setting, so it is updated here for the sale
  // screen to follow at once. A value ParseBool cannot read counts as off.
  for (const auto& s : res->Settings) {
    if (s.Key != "pos.allow_negative_inventory") continue;
    bool on = false;
    if (!ParseBool(s.Value, on)) on = false;
    deps.UpdateState([on](RuntimeState& st) { st.AllowNegativeInventory = on; });
  }
  notice(w, r, locale, 200, "info", "agent.notice.applied", l10n::LocalizeDigits(std::to_string(res->Changes), locale));
  notifyAgentPlugin(deps, *p, "applied");
}

// The button carries the number of rows, so one changed item reads "Confirm changes (1)" in
// English.
pluginview::ViewConfirm agentConfirmCard(const aa::Proposal& p, std::string_view locale) {
  pluginview::ViewConfirm c;
  c.id = p.ID;
  c.title = l10n::T(locale, p.Act->LabelKey).str();
  c.confirm_label = l10n::Tf(locale, "agent.confirm.button", l10n::LocalizeDigits(std::to_string(p.Rows.size()), locale));
  for (const auto& row : p.Rows) {
    // A row with an ItemKey is named by translation; otherwise Item is shown as it stands, such as
    // the item name "Tea".
    c.rows.push_back({row.ItemKey.empty() ? row.Item : l10n::T(locale, row.ItemKey).str(),
                      l10n::T(locale, row.FieldKey).str(), agentValue(row.Before, locale),
                      agentValue(row.After, locale)});
  }
  return c;
}

// The items an assistant found, for a user who may manage the catalogue;
// none when no id names an active item.
std::shared_ptr<pluginview::ViewItemList> agentItemList(const Context& ctx, const Deps& deps,
                                                        const std::vector<std::string>& ids, int64_t missing,
                                                        const auth::User& user) {
  // The null checks must come first, since agentRoleAllows dereferences deps.Db.
  if (!deps.AuthSvc || !deps.Db || !agentRoleAllows(ctx, deps, "catalog_management", user)) return nullptr;
  catalog::CatalogRepo repo;
  auto thumbs = repo.ItemThumbnailsFor(ctx, *deps.Db, ids);
  auto list = std::make_shared<pluginview::ViewItemList>();
  for (const auto& id : ids) {
    auto item = repo.GetItem(ctx, *deps.Db, id);
    // A failed lookup, an unknown id and an inactive item are all skipped, and the remaining items
    // keep the order of ids.
    if (!item || !*item || !(*item)->IsActive) continue;
    std::string thumb;
    if (thumbs) {
      // Only a path below /public/ without ".." is used: "/public/../etc/x.png" leaves the thumb
      // empty, but the item is still listed. A failed thumbnail query likewise costs only the
      // pictures.
      if (auto it = thumbs->find(id); it != thumbs->end() && it->second.starts_with("/public/") &&
                                      it->second.find("..") == std::string::npos) {
        thumb = it->second;
      }
    }
    list->items.push_back({(*item)->Name, "/catalog?item=" + PercentEncode(id), std::move(thumb)});
  }
  if (list->items.empty()) return nullptr;
  // The link is added for 1 to 15 only; 0 or 16 leaves catalog_url empty.
  if (missing >= 1 && missing <= 15) list->catalog_url = "/catalog?missing=" + std::to_string(missing);
  return list;
}

// The agent actions' rules on this till: adjustments go to this till's own
// stock location, and an additional till refuses catalogue and settings
// changes, which are the main till's.
class agentTillRules final : public aa::TillRules {
 public:
  explicit agentTillRules(const Deps& deps) : deps_(deps) {}
  Result<std::string> StockLocation(const Context& ctx, db::DB& db) const override {
    return pos::ResolveStockLocationID(ctx, db, tillRegisterIDBestEffort(ctx, deps_));
  }
  std::string ProposeRefusal(const Context& ctx, const aa::Action& a) const override {
    // No primary URL means this is the main till, which refuses nothing here. On an additional
    // till the "stock" area still passes.
    if (deps_.SyncPrimaryURL(ctx).empty()) return "";
    if (a.Area == "catalog") return "catalogue is edited on the main till";
    if (a.Area == "settings") return "settings are changed on the main till";
    return "";
  }

 private:
  const Deps& deps_;
};

}  // namespace

void registerAgentProposals(auth::Router& router, const Deps& deps) {
  // Installed before the routes, so that no confirm can arrive while the rules are missing.
  aa::UseTillRules(std::make_shared<agentTillRules>(deps));
  // Proposals live in memory: those a stopped till left open are closed.
  if (deps.Db) {
    // A failure is logged and the routes are still registered.
    if (auto n = aa::AuditOrphanedProposals(Context::Background(), *deps.Db); !n) {
      logging::L().Warnf("agent action: close proposals left open: {}", n.error());
    }
  }
  router.Handle(
      "POST /ui/agent/proposals/{id}/confirm",
      [&deps](http::ResponseWriter& w, http::Request& r) { decide(deps, w, r, true); }, auth::kSignedInRoute);
  router.Handle(
      "POST /ui/agent/proposals/{id}/cancel",
      [&deps](http::ResponseWriter& w, http::Request& r) { decide(deps, w, r, false); }, auth::kSignedInRoute);
}

namespace {

// Takes the user and sign-in from the request. Without a signed-in user the view is left as it
// was, with its confirm cards unfilled.
class agentConfirms final : public AgentConfirms {
 public:
  explicit agentConfirms(const Deps& deps) : deps_(deps) {}
  void Fill(http::Request& r, pluginview::View& view, std::string_view plugin_id,
            std::string_view locale) const override {
    auto user = auth::FromContext(r);
    if (user) resolveAgentConfirmsFor(r.context(), deps_, *user, auth::SessionKey(r), view, plugin_id, locale);
  }

 private:
  const Deps& deps_;
};

}  // namespace

std::shared_ptr<const AgentConfirms> NewAgentConfirms(const Deps& deps) {
  return std::make_shared<agentConfirms>(deps);
}

void resolveAgentConfirmsFor(const Context& ctx, const Deps& deps, const auth::User& user, std::string_view session,
                             pluginview::View& view, std::string_view plugin_id, std::string_view locale) {
  for (auto& c : view.components) {
    if (c.type == "item_list") c.item_list = agentItemList(ctx, deps, c.item_ids, c.missing, user);
    if (c.type != "confirm" || !deps.Db) continue;
    // Peek, not Take, so drawing a card any number of times leaves its proposal open. The plug-in
    // check keeps one plug-in from showing another's proposal by naming its id.
    auto p = aa::Proposals().Peek(ctx, deps.Db, c.proposal, user.ID, session);
    if (p && p->PluginID == plugin_id) c.confirm = std::make_shared<pluginview::ViewConfirm>(agentConfirmCard(*p, locale));
  }
}

// Money is given in minor units. A number that is NaN or infinite, and any unknown kind, reads as
// a dash.
std::string agentValue(const aa::Value& v, std::string_view locale) {
  if (v.Kind == "key") return l10n::T(locale, v.Text).str();
  if (v.Kind == "text") return v.Text;
  if (v.Kind == "money") return l10n::FormatMoney(v.Minor, locale);
  if (v.Kind == "number" && std::isfinite(v.Number)) return l10n::FormatQty(locale, v.Number);
  return "\u2014";
}

}  // namespace cv::pages::pluginsettings
