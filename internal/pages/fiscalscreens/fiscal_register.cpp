/*
 * Serves the register page and the three writes behind it: a new entry, a decommissioning and a
 * location's address. Each handler passes authorise before it reaches the database; a write then
 * checks its input, calls the store, records the audit row and sends the browser back to the page.
 * Refusals travel as a translation key, shown as text in the dialog or carried in the "err"
 * parameter that registerPage reads back for its banner. The handlers share nothing but Deps.
 */
#include "internal/pages/fiscalscreens/fiscal_register.h"

#include <fmt/format.h>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/storage_error.h"
#include "internal/fiscal/register_de.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/admin_panel.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/record_dialog.h"
#include "internal/pages/settings_common.h"
#include "internal/pages/shell_page.h"
#include "internal/render/render.h"
#include "internal/tills/registers_repo.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::fiscalscreens {

namespace {

constexpr std::string_view kPermission = "settings";
constexpr std::string_view kRegisterPage = "/fiscal-register";
// Used both for the page's prefilled value and for a form that leaves the type blank, so the two
// agree.
constexpr std::string_view kDefaultEasType = "Tablet-/App-Kassen-Systeme";
// Counted in bytes, since plainField compares the string's size: 101 times "ä" is 202 bytes in
// UTF-8 and is refused.
constexpr size_t kMaxField = 200;

void redirectFiscalRegister(http::ResponseWriter& w, http::Request& r, const std::string& target) {
  redirectAfterDialog(w, r, target);
}

// The key goes into the query string unescaped, so callers pass fixed keys of letters, dots and
// underscores.
void renderFiscalRegisterDialogError(http::ResponseWriter& w, http::Request& r, std::string_view key) {
  if (isHtmxDialogRequest(r)) return renderRecordDialogMsg(w, r, l10n::T(l10n::RequestLocale(r), key).str());
  redirectFiscalRegister(w, r, std::string(kRegisterPage) + "?err=" + std::string(key));
}

// The permission, then for a write the main till's ownership of the records.
bool authorise(http::ResponseWriter& w, http::Request& r, const Deps& deps, bool write) {
  // A false from requirePage means the answer is already written, so the caller must return at
  // once. The permission comes first: a user without it gets the 403 on a following till too.
  if (!requirePage(deps, w, r, kPermission)) return false;
  if (!write || deps.SyncPrimaryURL(r.context()).empty()) return true;
  // This also answers the address form, so an htmx request there gets dialog text here although
  // address itself answers with redirects.
  renderFiscalRegisterDialogError(w, r, "fiscalregister.error.replica_use_primary");
  return false;
}

// Called once the change is stored. A failed audit write is only logged, and the user still sees
// success. All three actions use the same entity type; for the address action the id is the
// location's.
void audit(http::Request& r, const Deps& deps, std::string_view id, std::string_view action) {
  if (auto st = writeAudit(r.context(), *deps.Db, settingsActorID(r), "", "fiscal_register_de", id, action, nullptr);
      !st)
    logging::L().Warnf("audit {}: {}", action, st.error());
}

// A legal record takes plain single-line text of a sane length.
bool plainField(std::string_view v) {
  if (v.size() > kMaxField) return false;
  // The bytes must be read as unsigned: where char is signed, the UTF-8 bytes of an umlaut are
  // negative and would fall below 0x20.
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  // Empty text passes. Callers that need a value check for that themselves.
  return true;
}

// The calendar day at the local offset, not in UTC: at 22:30 UTC on 31 March with an offset of
// 7200 seconds this gives 1 April. The zero padding is needed because ParseRegisterDate refuses
// one-digit months.
std::string todayLocal() {
  Time now = clock::Now();
  CivilTime c = Civil(now, LocalOffsetSeconds(now));
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

tmpl::Value opt(const std::optional<std::string>& v) { return tmpl::Value(v.value_or("")); }

// At most one of the two notices is set: DueSoon counts from the acquisition while the device is
// in use, DecommissionDueSoon from the decommissioning afterwards.
tmpl::Map entryView(const fiscal::FiscalRegisterDE& e, Time now) {
  // Also guards the dereference of DecommissionedOn below, which is evaluated only when this is
  // true.
  bool decommissioned = e.DecommissionedOn.has_value();
  return tmpl::Map{
      {"ID", tmpl::Value(e.ID)},
      {"RegisterName", tmpl::Value(e.RegisterName)},
      {"EasType", tmpl::Value(e.EasType)},
      {"EasSoftware", tmpl::Value(e.EasSoftware)},
      {"EasSerial", tmpl::Value(e.EasSerial)},
      {"TSESerial", tmpl::Value(e.TSESerial)},
      {"TSECertificationID", tmpl::Value(e.TSECertificationID)},
      {"TSEType", tmpl::Value(e.TSEType)},
      {"AcquiredOn", tmpl::Value(e.AcquiredOn)},
      {"CommissionedOn", opt(e.CommissionedOn)},
      {"DecommissionedOn", opt(e.DecommissionedOn)},
      {"Decommissioned", tmpl::Value(decommissioned)},
      {"DueSoon", tmpl::Value(!decommissioned && withinLastMonth(e.AcquiredOn, now))},
      {"DecommissionDueSoon", tmpl::Value(decommissioned && withinLastMonth(*e.DecommissionedOn, now))},
      {"Fields", tmpl::Value(fiscal::FiscalRegisterDEJSON(e))}};
}

// Location groups in the order of their first entries, the entries without
// a location last.
tmpl::List groupEntries(const std::vector<fiscal::FiscalRegisterDE>& entries, Time now) {
  struct group {
    // Points into the caller's vector, which must stay unchanged until the list is built. The
    // heading's name and address come from this entry alone.
    const fiscal::FiscalRegisterDE* first;
    tmpl::List entries;
  };
  std::vector<group> groups;
  // Kept apart so that it can be appended last wherever its entries occur; its null pointer is
  // never read.
  group none{nullptr, {}};
  for (const auto& e : entries) {
    if (e.LocationID.empty()) {
      none.entries.push_back(entryView(e, now));
      continue;
    }
    // Searches all groups, so entries of one location need not be adjacent: locations B, A, B give
    // group B with two entries, then A with one.
    auto it = std::find_if(groups.begin(), groups.end(), [&](const group& g) { return g.first->LocationID == e.LocationID; });
    // The iterator returned by insert stays valid for the line below even if the vector had to
    // grow.
    if (it == groups.end()) it = groups.insert(groups.end(), group{&e, {}});
    it->entries.push_back(entryView(e, now));
  }
  tmpl::List out;
  for (auto& g : groups) {
    out.push_back(tmpl::Map{{"LocationID", tmpl::Value(g.first->LocationID)},
                            {"LocationName", tmpl::Value(g.first->LocationName)},
                            {"LocationStreet", tmpl::Value(g.first->LocationStreet)},
                            {"LocationPostcode", tmpl::Value(g.first->LocationPostcode)},
                            {"LocationCity", tmpl::Value(g.first->LocationCity)},
                            {"HasLocation", tmpl::Value(true)},
                            {"Entries", tmpl::Value(std::move(g.entries))}});
  }
  // This group carries no location keys, so the template has to look at HasLocation first. Without
  // such entries the group is left out.
  if (!none.entries.empty()) {
    out.push_back(tmpl::Map{{"HasLocation", tmpl::Value(false)}, {"Entries", tmpl::Value(std::move(none.entries))}});
  }
  return out;
}

void registerPage(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!authorise(w, r, deps, false)) return;
  const Context& ctx = r.context();
  std::string locale = l10n::ResolveLocale(w, r);
  auto entries = fiscal::FiscalRegisterDEStore().List(ctx, *deps.Db);
  if (!entries) return render::RenderError(w, r, 500, "common.error.server", entries.error());
  // Fills the till picker of the create form. An entry whose till is no longer listed here still
  // appears in its group.
  auto registers = tills::RegistersRepo().ListRegisters(ctx, *deps.Db);
  if (!registers) return render::RenderError(w, r, 500, "common.error.server", registers.error());
  tmpl::List regs;
  for (const auto& g : *registers) regs.push_back(tmpl::Map{{"ID", tmpl::Value(g.ID)}, {"Name", tmpl::Value(g.Name)}});
  tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.fiscal_register").str())},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"menuItems", menuItemsValue(deps)},
                 {"groups", tmpl::Value(groupEntries(*entries, clock::Now()))},
                 {"registers", tmpl::Value(std::move(regs))},
                 {"defaultEasType", tmpl::Value(std::string(kDefaultEasType))},
                 {"errKey", tmpl::Value(l10n::queryBannerKey(r, "err"))}};
  renderAdminDestination(w, r, deps, "ui/pages/fiscal_register.html", tmpl::Value(std::move(data)), kRegisterPage);
}

// The checks run in a fixed order and the first failure answers: missing fields, malformed text,
// dates, then whatever the store refuses.
void create(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  if (!authorise(w, r, deps, true)) return;
  // Trimming comes before the checks, so a field of blanks counts as missing.
  auto field = [&r](const char* name) { return std::string(TrimSpace(r.post_form().Get(name))); };
  fiscal::FiscalRegisterDEInput in{.RegisterID = field("register_id"),
                                   .EasType = field("eas_type"),
                                   .EasSoftware = field("eas_software"),
                                   .EasSerial = field("eas_serial"),
                                   .TSESerial = field("tse_serial"),
                                   .TSECertificationID = field("tse_certification_id"),
                                   .TSEType = field("tse_type"),
                                   .AcquiredOn = field("acquired_on")};
  std::string commissioned = field("commissioned_on");
  // The system type is left out because it has a default, the commissioning date because it is
  // optional.
  for (const std::string* v : {&in.RegisterID, &in.EasSoftware, &in.EasSerial, &in.TSESerial, &in.TSECertificationID,
                               &in.TSEType, &in.AcquiredOn}) {
    if (v->empty()) return renderFiscalRegisterDialogError(w, r, "fiscalregister.error.required");
  }
  // The dates are not checked here; ParseRegisterDate judges them below.
  for (const std::string* v : {&in.RegisterID, &in.EasType, &in.EasSoftware, &in.EasSerial, &in.TSESerial,
                               &in.TSECertificationID, &in.TSEType}) {
    if (!plainField(*v)) return renderFiscalRegisterDialogError(w, r, "fiscalregister.error.invalid_field");
  }
  auto acquired = fiscal::ParseRegisterDate(in.AcquiredOn);
  // A blank date borrows the acquisition date, so the comparison below holds. Equal dates pass;
  // 2026-02-28 against an acquisition on 2026-03-01 does not.
  auto put_in = commissioned.empty() ? acquired : fiscal::ParseRegisterDate(commissioned);
  // A device cannot go into service before the shop had it.
  if (!acquired || !put_in || *put_in < *acquired) {
    return renderFiscalRegisterDialogError(w, r, "fiscalregister.error.invalid_date");
  }
  if (in.EasType.empty()) in.EasType = std::string(kDefaultEasType);
  // Set only when given, so a blank field is stored as no date rather than as the acquisition
  // date.
  if (!commissioned.empty()) in.CommissionedOn = commissioned;
  auto id = fiscal::FiscalRegisterDEStore().Create(r.context(), *deps.Db, in);
  if (!id) {
    // Has to come before the general error: when it returns true it has already answered that the
    // storage is full.
    if (answerIfNoSpace(w, r, id.error(), "fiscal register")) return;
    logging::L().Infof("fiscal register: create for register {}: {}", Quote(in.RegisterID), id.error());
    return renderFiscalRegisterDialogError(w, r, "fiscalregister.error.create");
  }
  audit(r, deps, *id, "fiscal_register_de_create");
  redirectFiscalRegister(w, r, std::string(kRegisterPage));
}

// Reads nothing from the form: the date is the till's own today, so a client cannot choose it.
void decommission(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  if (!authorise(w, r, deps, true)) return;
  std::string id(r.PathValue("id"));
  if (auto st = fiscal::FiscalRegisterDEStore().Decommission(r.context(), *deps.Db, id, todayLocal()); !st) {
    if (answerIfNoSpace(w, r, st.error(), "fiscal register")) return;
    logging::L().Infof("fiscal register: decommission {}: {}", Quote(id), st.error());
    return renderFiscalRegisterDialogError(w, r, "fiscalregister.error.decommission");
  }
  audit(r, deps, id, "fiscal_register_de_decommission");
  redirectFiscalRegister(w, r, std::string(kRegisterPage));
}

void address(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  if (!authorise(w, r, deps, true)) return;
  std::string id(r.PathValue("id"));
  auto field = [&r](const char* name) { return std::string(TrimSpace(r.post_form().Get(name))); };
  std::string street = field("street"), postcode = field("postcode"), city = field("city");
  // All three fields must pass before anything is written. Blank ones do, so this handler requires
  // none. The Fail branch sends a malformed field down the same error path as a failed update.
  Status st = plainField(street) && plainField(postcode) && plainField(city)
                  ? fiscal::SetStockLocationAddressDE(r.context(), *deps.Db, id, street, postcode, city)
                  : Fail(Error("address field too long or not single-line text"));
  if (!st) {
    logging::L().Infof("fiscal register: address of location {}: {}", Quote(id), st.error());
    // The full disk is told apart by its key here, since this form is answered by a redirect and
    // not by answerIfNoSpace.
    return http::Redirect(w, r,
                          std::string(kRegisterPage) + "?err=" + std::string(db::IsNoSpace(st.error())
                                                                                  ? kStorageErrorKey
                                                                                  : "fiscalregister.address.error"),
                          303);
  }
  audit(r, deps, id, "stock_location_address_update_de");
  http::Redirect(w, r, std::string(kRegisterPage), 303);
}

}  // namespace

bool withinLastMonth(std::string_view date, Time now) {
  auto day = fiscal::ParseRegisterDate(date);
  if (!day) return false;
  auto since = now - Time(std::chrono::duration_cast<Time::duration>(day->time_since_epoch()));
  // The lower bound excludes future dates, whose difference is negative. The upper one is
  // inclusive: 2026-03-01 still counts at midnight UTC on 2026-04-01, 744 hours later, but not a
  // second after.
  return since >= Time::duration::zero() && since <= std::chrono::hours(31 * 24);
}

// The handlers keep a reference to deps, which must outlive the router. The "settings" permission
// is not part of the registration, so a new route has to call authorise itself.
void registerFiscalRegisterDE(auth::Router& router, const Deps& deps) {
  router.Handle(
      "GET /fiscal-register", [&deps](http::ResponseWriter& w, http::Request& r) { registerPage(w, r, deps); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/fiscal-register", [&deps](http::ResponseWriter& w, http::Request& r) { create(w, r, deps); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/fiscal-register/{id}/decommission",
      [&deps](http::ResponseWriter& w, http::Request& r) { decommission(w, r, deps); }, auth::kSignedInRoute);
  router.Handle(
      "POST /api/fiscal-register/locations/{id}/address",
      [&deps](http::ResponseWriter& w, http::Request& r) { address(w, r, deps); }, auth::kSignedInRoute);
}

}  // namespace cv::pages::fiscalscreens
