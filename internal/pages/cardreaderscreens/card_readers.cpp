// The card readers settings screen: list, add, rename, reorder, flag and
// remove the till's readers. Every action answers the body fragment with its
// message in place.
#include "internal/pages/cardreaderscreens/card_readers.h"

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/cardreaders/state_cache.h"
#include "internal/db/db.h"
#include "internal/eventbus/bus.h"
#include "internal/l10n/numbers.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/authz.h"
#include "internal/pages/cardreaderscreens/routes.h"
#include "internal/pages/checkout/card_reader_legs.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/fleet_services.h"
#include "internal/pages/partial_render.h"
#include "internal/pages/route_bind.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/shell_page.h"
#include "internal/pluginreg/entries_repo.h"
#include "internal/pluginreg/entry_views_repo.h"
#include "internal/pos/service.h"
#include "internal/readerlink/reader_hub.h"
#include "internal/render/funcs.h"
#include "internal/render/render.h"
#include "internal/render/translate_mode.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::cardreaderscreens {

namespace cr = ::cv::cardreaders;

namespace {

// One permission guards the page and every action on it.
constexpr std::string_view kPermission = "settings";
const std::string kPageFile = "ui/pages/card_readers.html";
const std::string kBodyFile = "ui/partials/card_reader_settings_body.html";

// The store of readers this request works on; removing a reader that a
// plug-in setting still named drops the plug-ins' cached settings.
cr::CardReaderRepo readerRepo(const Deps& deps) {
  cr::CardReaderRepo repo(deps.Db);
  // Set before the store is handed out, so that a removal finds the callback in place. The plain
  // stores built elsewhere in this file only list, look up or touch readers.
  repo.OnSettingsChanged([] { eventbus::SharedBus().BumpGeneration(); });
  return repo;
}

// The tender seam over the store.
class storeReaders final : public checkout::CardReaderStore {
 public:
  explicit storeReaders(std::shared_ptr<db::DB> db) : repo_(std::move(db)) {}
  Result<std::vector<checkout::CardReader>> ListByMethod(const Context& ctx, std::string_view method) const override {
    return repo_.ListActiveByMethod(ctx, method);
  }
  Status TouchLastUsed(const Context& ctx, std::string_view id) const override { return repo_.TouchLastUsed(ctx, id); }

 private:
  cr::CardReaderRepo repo_;
};

// True means the 403 has already been written, so the caller must return at once without touching
// the response. Each action calls this before it reads the form or the store.
bool readerSettingsDenied(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (canPerform(deps, r, kPermission)) return false;
  render::RenderError(w, r, 403, "common.error.manager_or_admin_required");
  return true;
}

void readerAudit(const Deps& deps, http::Request& r, std::string_view id, std::string_view action,
                 const nlohmann::json& details) {
  // Written after the change is stored. A failed audit is logged and nothing more: the change
  // stands and the user still sees it as saved.
  if (auto st = writeAudit(r.context(), *deps.Db, signedInID(r), "", "card_reader", id, action, details); !st) {
    logging::L().Errorf("card readers: audit {} {}: {}", action, id, st.error());
  }
}

// Turns the view into template values in the given locale. The confirm text depends on the row: a
// reader with a legacy setting key gets the wording that names its plug-in, the others the plain
// one.
tmpl::Value settingsData(const readerSettingsView& v, std::string_view loc) {
  tmpl::List rows;
  for (const auto& row : v.Rows) {
    const auto& r = row.Reader;
    rows.push_back(tmpl::Map{{"ID", tmpl::Value(r.ID)},
                             {"Name", tmpl::Value(r.Name)},
                             {"ReaderRef", tmpl::Value(r.ReaderRef)},
                             {"Migrated", tmpl::Value(r.Source == "migrated")},
                             {"Unattended", tmpl::Value(r.UnattendedDefault)},
                             {"ProviderName", tmpl::Value(row.ProviderName)},
                             {"KindKey", tmpl::Value(row.KindKey)},
                             {"NeedsUpdate", tmpl::Value(row.NeedsUpdate)},
                             {"UnattendedAllowed", tmpl::Value(row.UnattendedAllowed)},
                             {"RemoveConfirm", tmpl::Value(row.LegacyKey.empty()
                                                               ? l10n::T(loc, "card_reader.settings.remove_confirm").str()
                                                               : l10n::Tf(loc, "card_reader.settings.remove_confirm_legacy",
                                                                          row.PluginName))}});
  }
  tmpl::List providers, needs;
  for (const auto& p : v.Providers) providers.push_back(tmpl::Map{{"Key", tmpl::Value(p.Key)}, {"Name", tmpl::Value(p.Name)}});
  for (const auto& p : v.NeedsUpdate) needs.push_back(tmpl::Map{{"Key", tmpl::Value(p.Key)}, {"Name", tmpl::Value(p.Name)}});
  std::string msg;
  if (!v.Msg.empty()) {
    // MsgArg must be a whole number in decimal text, since stoll throws on anything else. It is
    // filled into the message first and the digits are then put into the locale's own form.
    msg = v.MsgArg.empty() ? l10n::T(loc, v.Msg).str()
                           : l10n::LocalizeDigits(l10n::Tf(loc, v.Msg, static_cast<int64_t>(std::stoll(v.MsgArg))), loc);
  }
  // "Last" is the index of the last row: 1 for two readers and -1 for an empty list.
  return tmpl::Value(tmpl::Map{{"Rows", tmpl::Value(std::move(rows))},
                               {"Providers", tmpl::Value(std::move(providers))},
                               {"NeedsUpdate", tmpl::Value(std::move(needs))},
                               {"CountText", tmpl::Value(l10n::LocalizeDigits(
                                                 l10n::Tf(loc, "card_reader.settings.count", int64_t{v.Count},
                                                          int64_t{v.Max}),
                                                 loc))},
                               {"Last", tmpl::Value(int64_t{v.Count} - 1)},
                               {"AtLimit", tmpl::Value(v.AtLimit)},
                               {"Msg", tmpl::Value(std::move(msg))},
                               {"MsgKind", tmpl::Value(v.MsgKind)}});
}

// Every action ends here, whether it worked or not. The view is built afresh from the store, so
// the fragment shows the list as it is after the change, with the message set on top. The fragment
// is rendered in full before the status goes out, because a failure after WriteHeader could no
// longer become a 500.
void answerSettings(http::ResponseWriter& w, http::Request& r, const Deps& deps, int status, std::string msg,
                    std::string kind, std::string arg = "") {
  readerSettingsView v;
  if (auto st = buildReaderSettings(r.context(), deps, v); !st) {
    logging::L().Errorf("card readers: settings: {}", st.error());
    return render::RenderError(w, r, 500, "common.error.server");
  }
  v.Msg = std::move(msg);
  v.MsgKind = std::move(kind);
  v.MsgArg = std::move(arg);
  auto html = renderPartialText(w, r, kBodyFile, "card_reader_settings_body",
                                settingsData(v, l10n::RequestLocale(r)));
  if (!html) {
    logging::L().Errorf("card readers: settings: {}", html.error());
    return render::RenderError(w, r, 500, "common.error.server");
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  w.Write(*html).Ignore("the client hung up; there is no one left to answer");
}

// Sorts the store's refusals into messages the user can act on. A bad reference and a bad kind
// share one text, and the limit carries its number along.
void answerStoreError(http::ResponseWriter& w, http::Request& r, const Deps& deps, const Error& err) {
  if (Is(err, cr::ErrName)) return answerSettings(w, r, deps, 422, "card_reader.settings.err_name", "error");
  if (Is(err, cr::ErrID) || Is(err, cr::ErrKind)) {
    return answerSettings(w, r, deps, 422, "card_reader.settings.err_ref", "error");
  }
  if (Is(err, cr::ErrLimit)) {
    return answerSettings(w, r, deps, 422, "card_reader.settings.limit_reached", "error",
                          std::to_string(cr::kMaxActiveReaders));
  }
  if (Is(err, cr::ErrNotFound)) return answerSettings(w, r, deps, 404, "card_reader.invalid", "error");
  // Only errors that are not plain refusals are logged. Their status and text come from the shared
  // write-error mapping, which for a full disk gives 507 and the storage message.
  logging::L().Errorf("card readers: {}", err);
  answerSettings(w, r, deps, writeErrorStatus(err), std::string(writeErrorKey(err, "common.error.server")), "error");
}

void settingsPage(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  // When this returns false the response is already written.
  if (!requirePage(deps, w, r, kPermission)) return;
  std::string loc = l10n::ResolveLocale(w, r);
  readerSettingsView v;
  if (auto st = buildReaderSettings(r.context(), deps, v); !st) {
    return render::RenderError(w, r, 500, "common.error.server", st.error());
  }
  tmpl::Map data{{"title", tmpl::Value(l10n::T(loc, "page.title.card_readers").str())},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"menuItems", menuItemsValue(deps)},
                 {"readers", settingsData(v, loc)}};
  w.header().Set("Cache-Control", "no-store");
  renderShellPage(w, r, kPageFile, tmpl::Value(std::move(data)));
}

void addReader(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (readerSettingsDenied(deps, w, r)) return;
  if (!r.ParseForm()) return answerSettings(w, r, deps, 400, "card_reader.settings.err_ref", "error");
  // The stored key is lower case, so " ACME_card " from the form becomes "acme_card" before it is
  // compared.
  std::string method = ToLowerASCII(TrimSpace(r.form().Get("method_key")));
  // Built only for its Providers list, which says which methods can take a reader at the moment.
  readerSettingsView v;
  if (auto st = buildReaderSettings(r.context(), deps, v); !st) return answerStoreError(w, r, deps, st.error());
  std::string plugin_id;
  // The plug-in id is looked up from the registered payment entries and never taken from the form.
  // It stays empty when no entry has this key.
  if (auto entries = pluginreg::PluginEntryViewsRepo().ListPaymentEntries(r.context(), *deps.Db)) {
    for (const auto& e : *entries) {
      if (e.EntryKey == method) plugin_id = e.PluginID;
    }
  }
  // Having an entry is not enough; the method's plug-in must also answer reader asks. "old_card"
  // in the tests has an entry and a plug-in id but no hook, so it is refused here with 422.
  bool offered = std::any_of(v.Providers.begin(), v.Providers.end(), [&](const auto& p) { return p.Key == method; });
  if (!offered || plugin_id.empty()) return answerSettings(w, r, deps, 422, "card_reader.settings.err_ref", "error");
  // The reference is trimmed and the name is passed as typed. Name rules, duplicates and the
  // reader limit are the store's to judge, and its errors come back through answerStoreError.
  auto made = readerRepo(deps).Create(r.context(), cr::CardReader{.Name = std::string(r.form().Get("name")),
                                                                   .MethodKey = method,
                                                                   .PluginID = plugin_id,
                                                                   .ReaderRef = TrimmedCopy(r.form().Get("reader_ref"))});
  if (!made) return answerStoreError(w, r, deps, made.error());
  // Dropped only after the store accepted the reader, so the next picker asks for states again
  // with the new reader among them.
  cr::readerStateCache().Reset();
  // The audit uses the stored row, not the form: the id and kind are known only once the reader
  // has been created.
  readerAudit(deps, r, made->ID, "card_reader_added",
              {{"method", made->MethodKey}, {"name", made->Name}, {"kind", made->Kind}});
  answerSettings(w, r, deps, 200, "card_reader.settings.saved", "ok");
}

// Makes one change per request, taking the first that applies: name, then move, then unattended. A
// form with both a name and a move only renames. The state cache is left alone because readers are
// asked by id, method and reference, and none of these change here.
void changeReader(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (readerSettingsDenied(deps, w, r)) return;
  if (!r.ParseForm()) return answerSettings(w, r, deps, 400, "card_reader.settings.err_name", "error");
  std::string id(r.PathValue("id"));
  auto repo = readerRepo(deps);
  const auto& f = r.form();
  Status st = Ok();
  if (f.Has("name")) {
    st = repo.Rename(r.context(), id, f.Get("name"));
  } else if (f.Get("move") == "up" || f.Get("move") == "down") {
    // Up is one place towards the front of the list, so the second of two readers becomes the
    // first.
    st = repo.Move(r.context(), id, f.Get("move") == "up" ? -1 : 1);
  } else if (f.Has("unattended")) {
    // Only "1" turns the flag on; any other value, an empty one included, turns it off.
    st = repo.SetUnattendedDefault(r.context(), id, f.Get("unattended") == "1");
  } else {
    return answerSettings(w, r, deps, 400, "card_reader.settings.err_name", "error");
  }
  if (!st) return answerStoreError(w, r, deps, st.error());
  readerAudit(deps, r, id, "card_reader_changed", nullptr);
  answerSettings(w, r, deps, 200, "card_reader.settings.saved", "ok");
}

void removeReader(http::ResponseWriter& w, http::Request& r, const Deps& deps, const FleetServices& links) {
  if (readerSettingsDenied(deps, w, r)) return;
  std::string id(r.PathValue("id"));
  // Asked before anything is changed. A payment in progress, or one whose outcome is still
  // unknown, needs the reader's row to be settled, so the removal is refused with 409.
  if (readerNeededByAPayment(deps, id)) {
    return answerSettings(w, r, deps, 409, "card_reader.settings.err_in_use", "error");
  }
  auto cleared = readerRepo(deps).SoftRemove(r.context(), id);
  if (!cleared) return answerStoreError(w, r, deps, cleared.error());
  // The link is cut only once the removal is stored, so a failed removal leaves the reader
  // connected. ReaderLinks may be null, and then there is no link to cut.
  if (links.ReaderLinks) links.ReaderLinks->DisconnectReader(id);
  cr::readerStateCache().Reset();
  // SoftRemove's result goes into the audit, telling whether an old plug-in setting was cleared
  // along with the reader.
  readerAudit(deps, r, id, "card_reader_removed", {{"legacy_setting_cleared", *cleared}});
  answerSettings(w, r, deps, 200, "card_reader.settings.saved", "ok");
}

// Without an engine, or with no tender locked, no leg can be waiting and the answer is no.
bool unknownLegOn(const std::shared_ptr<pos::Service>& engine, std::string_view reader_id) {
  if (!engine || engine->TenderLock().empty()) return false;
  // Kept in a local so that begin and end below belong to the same list.
  auto legs = engine->PendingTender().Unknown;
  return std::any_of(legs.begin(), legs.end(), [&](const auto& l) { return l.ReaderRowID == reader_id; });
}

}  // namespace

// For "acme_card" the hook asked for is "payment.acme_card.readers". A failed lookup comes back as
// an error and not as "no", so callers can stop instead of treating the method as one without
// readers.
Result<bool> hasReadersHook(const Context& ctx, const Deps& deps, std::string_view plugin_id,
                            std::string_view method) {
  return pluginreg::PluginEntriesRepo().HasActiveHook(ctx, *deps.Db, plugin_id,
                                                      fmt::format("payment.{}.readers", method));
}

// The sale screen and the kiosk have engines of their own but draw on the same readers, so an
// unsettled leg in either one counts.
bool readerNeededByAPayment(const Deps& deps, std::string_view reader_id) {
  return checkout::readerBusy(reader_id) || unknownLegOn(deps.Engine, reader_id) ||
         unknownLegOn(deps.KioskEngine, reader_id);
}

// Appends to the lists in out, so it needs a freshly made view; calling it twice on one view would
// double the rows. On an error the view may be half filled and must not be shown.
Status buildReaderSettings(const Context& ctx, const Deps& deps, readerSettingsView& out) {
  auto readers = cr::CardReaderRepo(deps.Db).ListActive(ctx);
  if (!readers) return Fail(readers.error());
  auto entries = pluginreg::PluginEntryViewsRepo().ListPaymentEntries(ctx, *deps.Db);
  if (!entries) return Fail(entries.error());
  struct methodInfo {
    std::string label, plugin_name;
    bool hooked = false;
  };
  // Holds methods with and without the hook, so a reader whose plug-in cannot list readers still
  // gets its label. Only those with the hook become options for adding a reader.
  std::map<std::string, methodInfo> methods;
  for (const auto& e : *entries) {
    auto hook = hasReadersHook(ctx, deps, e.PluginID, e.EntryKey);
    if (!hook) return Fail(hook.error());
    auto& m = methods[e.EntryKey];
    if (m.label.empty()) m = {e.Label, e.PluginName, false};
    // Entries that share a key are merged: one with the hook is enough for the method to count as
    // hooked.
    m.hooked = m.hooked || *hook;
    if (*hook) out.Providers.push_back({e.EntryKey, e.Label});
  }
  cr::CardReaderRepo repo(deps.Db);
  std::set<std::string> needs;
  for (auto& r : *readers) {
    readerSettingsRow row;
    auto m = methods.find(r.MethodKey);
    if (m != methods.end()) {
      row.ProviderName = m->second.label;
      row.PluginName = m->second.plugin_name;
    }
    row.KindKey = "card_reader.kind." + r.Kind;
    // Depends on the reader's kind alone. It says whether the screen may offer the unattended
    // flag, not whether the flag is set.
    row.UnattendedAllowed = r.Kind == "cloud" || r.Kind == "phone";
    // True both when the method no longer has a payment entry and when its plug-in has one but
    // does not answer reader asks.
    row.NeedsUpdate = m == methods.end() || !m->second.hooked;
    // insert reports true only the first time a key is seen, so two readers of "old_card" put that
    // method in the list once. It is shown by its key when it has no label.
    if (row.NeedsUpdate && needs.insert(r.MethodKey).second) {
      out.NeedsUpdate.push_back({r.MethodKey, row.ProviderName.empty() ? r.MethodKey : row.ProviderName});
    }
    // A failed lookup counts as having no legacy key, which only changes the confirm text. It must
    // run before the reader is moved into the row on the next line.
    row.LegacyKey = repo.LegacySettingKey(ctx, r).value_or("");
    row.Reader = std::move(r);
    out.Rows.push_back(std::move(row));
  }
  out.Count = static_cast<int>(out.Rows.size());
  // This is for the screen only; adding a reader does not look at it, and the store itself refuses
  // one too many.
  out.AtLimit = out.Count >= out.Max;
  return Ok();
}

// The routes let in anyone who is signed in, and each handler checks the settings permission
// itself. A handler added here needs the same check as its first step.
void registerCardReaderSettings(auth::Router& router, const Deps& deps, const FleetServices& links) {
  auto bind = [&deps](auto h) { return bindDeps(deps, h); };
  router.Handle("GET /settings/card-readers", bind(settingsPage), auth::kSignedInRoute);
  router.Handle("POST /settings/card-readers", bind(addReader), auth::kSignedInRoute);
  router.Handle("POST /settings/card-readers/{id}", bind(changeReader), auth::kSignedInRoute);
  router.Handle("POST /settings/card-readers/{id}/remove", bindDeps(deps, links, removeReader), auth::kSignedInRoute);
}

void installCardReaders(const Deps& deps, SaleServices& sale) {
  // With no database, sale.CardReaders is left as it was.
  if (!deps.Db) return;
  sale.CardReaders = std::make_shared<storeReaders>(deps.Db);
}

}  // namespace cv::pages::cardreaderscreens
