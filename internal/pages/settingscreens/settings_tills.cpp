/*
 * Handles the two settings forms that name this till and tie it to a register. Each handler
 * validates its input first, then checks the permission, and stores and audits only after that; a
 * refused permission answers with a prompt that carries the submitted value along. Saving a name
 * goes through applyOwnTillName, which picks the setting key by whether a primary till's URL is
 * set, and with no such URL the till's register is renamed to match.
 */
#include "internal/pages/settingscreens/settings_tills.h"

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/errors.h"
#include "internal/pages/settings_common.h"
#include "internal/pages/stored_setting.h"
#include "internal/pages/till_role.h"
#include "internal/settings/store.h"
#include "internal/tills/registers_repo.h"
#include "platform/http/http.h"

namespace cv::pages::settingscreens {

namespace {

// The first 60 characters of the trimmed name.
std::string truncateTillName(std::string_view name) {
  // Trimmed before counting, so leading blanks do not use up the limit.
  std::string_view t = TrimSpace(name);
  size_t i = 0, runes = 0;
  // The loop counts characters while i moves in bytes, so the cut never splits a character: 61
  // letters of two bytes each stop at i = 120.
  while (i < t.size() && runes < kMaxTillNameRunes) {
    DecodeRune(t, i);
    ++runes;
  }
  // The cut can fall just after a space, so the end is trimmed again; a name whose 60th character
  // is a space comes out with 59.
  return std::string(TrimSpace(t.substr(0, i)));
}

void tillName(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  std::string locale = l10n::RequestLocale(r);
  std::string name = truncateTillName(r.form().Get("name"));
  // An empty name would leave the till unnamed: nothing is stored.
  if (name.empty()) return http::PlainError(w, "till name is empty", 400);
  auto clean = validateTillName(name);
  if (!clean) return render::RefuseText(w, l10n::T(locale, "common.error.name_invalid_characters"), 422);
  // From here on the validated form is used, so the prompt, the check for duplicates and the
  // stored value all agree.
  name = *clean;
  elevationCheck check = checkOrElevate(deps, r, "settings", r.form().Get(kOverridePINField));
  if (check.Outcome == elevationOutcome::kRefused) {
    // The name travels in the prompt as a hidden field, so the request that brings the override
    // PIN is complete and passes through the same checks again.
    elevationHiddenField hidden[] = {{"name", name}};
    return renderElevationPrompt(w, r, "/api/settings/till-name", "#till-name-msg",
                                 l10n::Tf(locale, "elevation.summary.till_name", name), hidden, check);
  }
  // After the permission check, so that a cashier cannot probe the names of other tills.
  auto taken = tillNameTaken(r.context(), deps, name);
  // A failed lookup is kept apart from a name in use: the first is answered as a failed save, the
  // second as a refusal of the input.
  if (!taken) return CouldNotSave(w, r, "till name (its check)", taken.error());
  if (*taken) return render::RefuseText(w, l10n::T(locale, "sync.error.name_taken"), 422);
  if (auto st = applyOwnTillName(r, deps, name, check); !st) {
    // True means the reply has already been written, so nothing more may be sent; other errors get
    // the general answer below.
    if (respondSettingsSyncError(w, r, st.error())) return;
    return CouldNotSave(w, r, "till name", st.error());
  }
  settingsRespondSaved(w, r, check);
}

void tillRegister(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  std::string locale = l10n::RequestLocale(r);
  std::string id(TrimSpace(r.form().Get("register_id")));
  if (id.empty()) return http::PlainError(w, "register_id required", 400);
  auto regs = tills::RegistersRepo().ListRegisters(r.context(), *deps.Db);
  if (!regs) {
    logging::L().Errorf("settings: list registers: {}", regs.error());
    return http::PlainError(w, "could not save", 500);
  }
  // The id must belong to a listed register before it is stored. The entry found also supplies the
  // name for the prompt and the audit row.
  auto it = std::find_if(regs->begin(), regs->end(), [&](const tills::Register& g) { return g.ID == id; });
  if (it == regs->end()) return http::PlainError(w, "unknown register", 400);
  elevationCheck check = checkOrElevate(deps, r, "settings", r.form().Get(kOverridePINField));
  if (check.Outcome == elevationOutcome::kRefused) {
    elevationHiddenField hidden[] = {{"register_id", id}};
    return renderElevationPrompt(w, r, "/api/settings/till-register", "#till-register-msg",
                                 l10n::Tf(locale, "elevation.summary.till_register", it->Name), hidden, check);
  }
  if (auto st = deps.Settings->Set(r.context(), "sync.till_register_id", id); !st) {
    return CouldNotSave(w, r, "sync.till_register_id", st.error());
  }
  // Written only once the setting is stored, so a failed save leaves no audit row for a change
  // that did not happen.
  settingsAudit(r, deps, check, "settings", "sync.till_register_id", "till_register_changed",
                {{"register_id", id}, {"register_name", it->Name}});
  settingsRespondSaved(w, r, check);
}

}  // namespace

std::string DeviceName(const Context& ctx, const Deps& deps) {
  return deps.Settings ? DeviceNameIn(ctx, *deps.Settings) : std::string();
}

std::string DeviceNameIn(const Context& ctx, const settings::Store& store) { return deviceNameIn(ctx, store); }

Status applyOwnTillName(http::Request& r, const Deps& deps, std::string_view name, const elevationCheck& check) {
  // With no primary URL the name is stored as "till.name"; with one it goes under
  // "sync.till_name", and the register is left alone.
  std::string key = deps.SyncPrimaryURL(r.context()).empty() ? "till.name" : "sync.till_name";
  if (auto st = saveShopSettings(r.context(), deps, {{key, std::string(name)}}, check); !st) return st;
  settingsAudit(r, deps, check, "settings", key, "till_name_changed", {{"name", name}, {"key", key}});
  // Returns nothing to check: the name is already saved, so trouble with the register is logged
  // and the caller still gets Ok.
  if (key == "till.name") renameOwnRegisterAfterTill(r.context(), deps, name);
  return Ok();
}

void renameOwnRegisterAfterTill(const Context& ctx, const Deps& deps, std::string_view name) {
  if (!deps.SyncPrimaryURL(ctx).empty() || !deps.Db) return;
  tills::RegistersRepo repo;
  auto regs = repo.ListRegisters(ctx, *deps.Db);
  if (!regs) {
    logging::L().Warnf("register follows till: list registers: {}", regs.error());
    return;
  }
  std::string own = storedSettingTrimmed(ctx, deps, "sync.till_register_id");
  std::string id;
  for (const auto& g : *regs) {
    // The stored id counts only if a listed register has it; an id that matches none leaves id
    // empty.
    if (g.ID == own) id = own;
  }
  // A sole register is taken as this till's own even without a matching stored id. With two or
  // more there is no telling which is meant, so none is renamed.
  if (id.empty() && regs->size() == 1) id = regs->front().ID;
  if (id.empty()) return;
  auto changed = repo.RenameRegisterToFollowTill(ctx, *deps.Db, id, name);
  if (!changed) {
    logging::L().Warnf("register follows till: rename register {}: {}", id, changed.error());
    return;
  }
  // No error, but nothing was renamed either, so no audit row is written.
  if (!*changed) {
    logging::L().Infof("register follows till: register {} keeps its name (already {}, or another register has it)",
                       id, Quote(name));
    return;
  }
  // Recorded under "system", as the rename follows from the till's name and was not asked for by
  // itself. If the audit row fails, the rename stands.
  if (auto st = writeAudit(ctx, *deps.Db, "system", "", "register", id, "register_renamed_with_till", {{"name", name}});
      !st)
    logging::L().Warnf("audit register_renamed_with_till: {}", st.error());
}

void registerTillSettings(auth::Router& router, const Deps& deps) {
  // The handlers hold deps by reference, so it must outlive the router. The route asks only for a
  // signed-in user; the "settings" permission is checked inside each handler, which lets it offer
  // the override prompt.
  router.Handle(
      "POST /api/settings/till-name",
      [&deps](http::ResponseWriter& w, http::Request& r) { tillName(w, r, deps); }, auth::kSignedInRoute);
  router.Handle(
      "POST /api/settings/till-register",
      [&deps](http::ResponseWriter& w, http::Request& r) { tillRegister(w, r, deps); }, auth::kSignedInRoute);
}

}  // namespace cv::pages::settingscreens
