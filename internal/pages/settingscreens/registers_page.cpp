/*
 * Lists the registers for administrators and handles creating, editing and switching them on or
 * off. Each write parses the form, passes authoriseWrite, checks its input, calls the repository,
 * writes an audit row and redirects to "/registers". A refusal goes through registerDialogError,
 * whose fallback address carries the message key in "err", and the page shows that key as a
 * banner. The helpers that refuse a request also write its answer, so a handler must return as
 * soon as one of them does.
 */
#include "internal/pages/settingscreens/registers_page.h"

#include <nlohmann/json.hpp>

#include "catimport/catalogrules/catalogrules.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/admin_panel.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/errors.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/settings_common.h"
#include "internal/pages/shell_page.h"
#include "internal/stock/locations_repo.h"
#include "internal/tills/registers_repo.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::settingscreens {

namespace {

// Viewing and changing registers need the same permission, so whoever can open the page passes the
// permission check of the writes too.
constexpr std::string_view kRegistersPermission = "stock_location_management";

void redirectRegisters(http::ResponseWriter& w, http::Request& r, const std::string& target) {
  redirectAfterDialog(w, r, target);
}

// The key is used as the message and, unescaped, as the "err" value of the fallback address, so it
// may hold only characters that are valid in a query, like the dots and underscores used here.
void registerDialogError(http::ResponseWriter& w, http::Request& r, std::string_view key) {
  dialogRefusal(w, r, key, "/registers?err=" + std::string(key));
}

// The permission for every route, then, for the writes, the main till's ownership.
bool authoriseWrite(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  // The permission comes first, so a user without it is not told whether this till follows another
  // one.
  if (!requirePage(deps, w, r, kRegistersPermission)) return false;
  // An empty address means that this till follows no other and may write. With an address set, the
  // register change has to be made on the main till.
  if (deps.SyncPrimaryURL(r.context()).empty()) return true;
  registerDialogError(w, r, "registers.error.replica_use_primary");
  return false;
}

// Runs after the change has been stored, so a failure here is only logged and the user still gets
// the normal redirect.
void auditRegister(http::Request& r, const Deps& deps, std::string_view id, std::string_view action) {
  if (auto st = writeAudit(r.context(), *deps.Db, settingsActorID(r), "", "register", id, action, nullptr); !st)
    logging::L().Warnf("audit {}: {}", action, st.error());
}

// A name that is not a single line gets its own message, because the user can correct it. Every
// other error falls back to the key the caller gives for its operation.
std::string_view registerNameErrorKey(const Error& err, std::string_view other) {
  return Is(err, catalogrules::ErrNameNotSingleLine) ? "common.error.name_invalid_characters" : other;
}

void registersPage(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!requirePage(deps, w, r, kRegistersPermission)) return;
  const Context& ctx = r.context();
  std::string locale = l10n::ResolveLocale(w, r);
  tills::RegistersRepo regs;
  stock::LocationsRepo locs;
  auto all = regs.ListRegistersForAdmin(ctx, *deps.Db);
  auto every_loc = locs.ListStockLocationsForAdmin(ctx, *deps.Db);
  auto active_locs = locs.ListActiveStockLocations(ctx, *deps.Db);
  // All three lists are needed before anything is drawn. If several fail, the first in this order
  // is the one reported.
  if (!all || !every_loc || !active_locs) {
    return render::RenderError(w, r, 500, "common.error.server",
                              !all ? all.error() : !every_loc ? every_loc.error() : active_locs.error());
  }
  tmpl::List active, inactive, choices;
  // Switched-off locations are left out here, so a new register cannot be offered one.
  for (const auto& l : *active_locs) choices.push_back(tmpl::Map{{"ID", tmpl::Value(l.ID)}, {"Name", tmpl::Value(l.Name)}});
  for (const auto& g : *all) {
    // This is one query for each register, and a single failure gives up the whole page instead of
    // showing a row with an unknown state.
    auto in_use = regs.RegisterInUse(ctx, *deps.Db, g.ID);
    if (!in_use) return render::RenderError(w, r, 500, "common.error.server", in_use.error());
    // A register without a location gets an empty id and an empty location name.
    std::string loc_id = g.LocationID.value_or(""), loc_name;
    // Each row needs its own copy, because a switched-off location is added for its own register
    // only. With A and B active and C off, a register at C is offered A, B and C, while the others
    // are offered A and B.
    tmpl::List options = choices;
    for (const auto& l : *every_loc) {
      if (l.ID != loc_id) continue;
      loc_name = l.Name;
      // A switched-off location stays choosable for the register that has it.
      if (!l.IsActive) options.push_back(tmpl::Map{{"ID", tmpl::Value(l.ID)}, {"Name", tmpl::Value(l.Name)}});
    }
    tmpl::Map row{{"ID", tmpl::Value(g.ID)},           {"Name", tmpl::Value(g.Name)},
                  {"IsActive", tmpl::Value(g.IsActive)}, {"LocationName", tmpl::Value(loc_name)},
                  {"LocationValue", tmpl::Value(loc_id)}, {"LocationOptions", tmpl::Value(std::move(options))},
                  {"InUse", tmpl::Value(*in_use)}};
    (g.IsActive ? active : inactive).push_back(std::move(row));
  }
  // The choices are moved into the page data only now, since every row above copied them.
  tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.registers").str())},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"menuItems", menuItemsValue(deps)},
                 {"registers", tmpl::Value(std::move(active))},
                 {"inactive", tmpl::Value(std::move(inactive))},
                 {"stockLocations", tmpl::Value(std::move(choices))},
                 {"errKey", tmpl::Value(l10n::queryBannerKey(r, "err"))}};
  renderAdminDestination(w, r, deps, "ui/pages/registers.html", tmpl::Value(std::move(data)), "/registers");
}

void createRegister(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  if (!authoriseWrite(w, r, deps)) return;
  std::string name(TrimSpace(r.post_form().Get("name")));
  // The name was trimmed first, so one made of spaces alone is refused as missing.
  if (name.empty()) return registerDialogError(w, r, "registers.error.required");
  auto id = tills::RegistersRepo().CreateRegister(r.context(), *deps.Db, name, TrimSpace(r.post_form().Get("location_id")));
  if (!id) {
    // When this returns true the answer has been written already, so it must come before the
    // general error, or the request would be answered twice.
    if (answerIfNoSpace(w, r, id.error(), "registers")) return;
    // The name is text the user typed and may be refused for containing line breaks, so it is
    // quoted before it goes into the log.
    logging::L().Infof("registers: create {}: {}", Quote(name), id.error());
    return registerDialogError(w, r, registerNameErrorKey(id.error(), "registers.error.create"));
  }
  auditRegister(r, deps, *id, "register_create");
  redirectRegisters(w, r, "/registers");
}

void updateRegister(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  if (!authoriseWrite(w, r, deps)) return;
  std::string id(r.PathValue("id"));
  std::string name(TrimSpace(r.post_form().Get("name")));
  if (name.empty()) return registerDialogError(w, r, "registers.error.required");
  tills::RegistersRepo regs;
  // The rename comes first, so a refused name leaves the register's location as it was.
  if (auto st = regs.RenameRegister(r.context(), *deps.Db, id, name); !st) {
    if (answerIfNoSpace(w, r, st.error(), "registers")) return;
    logging::L().Infof("registers: rename {}: {}", id, st.error());
    return registerDialogError(w, r, registerNameErrorKey(st.error(), "registers.error.rename"));
  }
  // The form's location is written on every edit, and a missing field arrives as an empty string,
  // so a form for this route has to send the current location even when only the name changes.
  if (auto st = regs.SetRegisterLocation(r.context(), *deps.Db, id, TrimSpace(r.post_form().Get("location_id"))); !st) {
    logging::L().Errorf("registers: set location of {}: {}", id, st.error());
    return registerDialogError(w, r, "registers.error.update");
  }
  auditRegister(r, deps, id, "register_update");
  redirectRegisters(w, r, "/registers");
}

void setRegisterActive(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  if (!authoriseWrite(w, r, deps)) return;
  std::string id(r.PathValue("id"));
  // Only the exact value "1" switches the register on; a missing field or any other value switches
  // it off.
  bool activate = r.post_form().Get("active") == "1";
  tills::RegistersRepo regs;
  // Switching on cannot lower the number of active registers, so only switching off needs the
  // count.
  if (!activate) {
    auto active = regs.CountActiveRegisters(r.context(), *deps.Db);
    if (!active) {
      logging::L().Errorf("registers: count active: {}", active.error());
      return http::PlainError(w, "failed to check active registers", 500);
    }
    // The count still includes the register being switched off. With two active one remains and
    // the change goes ahead; with one active it is refused.
    if (*active < 2) return registerDialogError(w, r, "registers.error.last_active");
  }
  if (auto st = regs.SetRegisterActive(r.context(), *deps.Db, id, activate); !st) {
    logging::L().Infof("registers: set {} active={}: {}", id, activate, st.error());
    return registerDialogError(w, r, "registers.error.update");
  }
  // Separate action names let the audit trail show the direction of the change without further
  // details.
  auditRegister(r, deps, id, activate ? "register_activate" : "register_deactivate");
  redirectRegisters(w, r, "/registers");
}

}  // namespace

// The handlers keep a reference to deps, so it must outlive the router. The routes are registered
// for signed-in users, and the register permission is checked inside each handler, so a new route
// here needs that check as well.
void registerRegisters(auth::Router& router, const Deps& deps) {
  router.Handle(
      "GET /registers", [&deps](http::ResponseWriter& w, http::Request& r) { registersPage(w, r, deps); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/registers", [&deps](http::ResponseWriter& w, http::Request& r) { createRegister(w, r, deps); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/registers/{id}", [&deps](http::ResponseWriter& w, http::Request& r) { updateRegister(w, r, deps); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/registers/{id}/active",
      [&deps](http::ResponseWriter& w, http::Request& r) { setRegisterActive(w, r, deps); }, auth::kSignedInRoute);
}

}  // namespace cv::pages::settingscreens
