/*
 * Serves the categories page and the routes that create, edit, activate and reorder categories,
 * and stores or clears a category's photo. A create or edit checks permission, lets the catalog
 * sync take the request over, reads and checks the whole form, and stores the category's own
 * fields. finishSave then writes the links and the picture, adds the audit row and redirects. Form
 * readers and writers hand back a message key, empty for success, which refuseCategoryChange turns
 * into an answer. A photo lives both as a file and as a path in the category's row, so the order
 * of those two writes matters throughout.
 */
#include "internal/pages/catalogscreens/categories_page.h"

#include <nlohmann/json.hpp>

#include "catimport/catalogrules/catalogrules.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/modifier_repo.h"
#include "internal/catalogtypes/item_color.h"
#include "internal/db/db.h"
#include "internal/render/funcs.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/iconid/icon_library.h"
#include "internal/imaging/imaging.h"
#include "internal/kitchen/station_repo.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/authz.h"
#include "internal/pages/catalogscreens/photo_cutout.h"
#include "internal/pages/catalogsync/catalog_sync.h"
#include "internal/pages/deps.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/errors.h"
#include "internal/pages/items_page.h"
#include "internal/pages/posted_list.h"
#include "internal/pages/record_dialog.h"
#include "internal/pages/route_bind.h"
#include "internal/pages/settings_common.h"
#include "internal/pages/shell_page.h"
#include "internal/pages/shop_icons.h"
#include "internal/paths/paths.h"
#include "internal/tilegrid/buttons.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::catalogscreens {

namespace {

// One MiB more than the photo may take, which leaves room for the other fields and the multipart
// framing around a photo of the full 10 MiB.
constexpr int64_t kCategoryBodyLimit = 11 * 1024 * 1024;
constexpr int64_t kPhotoLimit = 10 * 1024 * 1024;
const std::string kCategoriesPage = "/categories";

// Answers a refusal in the way the request can show it. A dialog posted through htmx gets the text
// in place; any other form is sent back to the page with the key in the address, for example
// /categories?err=categories.error.deactivate_blocked&count=3, which categoriesPage turns into
// text again. The key goes into the address as it is, so it has to be a plain message key.
void refuseCategoryChange(http::ResponseWriter& w, http::Request& r, std::string_view key, int64_t count = 0) {
  const bool blocked = key == "categories.error.deactivate_blocked";
  if (!isHtmxDialogRequest(r)) {
    std::string to = kCategoriesPage + "?err=" + std::string(key);
    if (blocked) to += "&count=" + std::to_string(count);
    return redirectAfterDialog(w, r, to);
  }
  std::string locale = l10n::RequestLocale(r);
  // Only the blocked message takes a number, so count is ignored for every other key.
  std::string text = blocked ? l10n::TM(locale, key, {{"count", msgfmt::Value(count)}})
                             : std::string(l10n::T(locale, key).str());
  renderRecordDialogMsg(w, r, text);
}

// Lets the catalog sync refuse a request in the dialog's own style. The status it passes is
// dropped, since refuseCategoryChange picks the form of the answer. The function is built once and
// lives until the program ends, so the reference stays valid.
const catalogsync::Refuser& dialogRefuser() {
  static const catalogsync::Refuser f = [](http::ResponseWriter& w, http::Request& r, int, std::string_view key) {
    refuseCategoryChange(w, r, key);
  };
  return f;
}

// True means the caller goes on; false means the response is already written and the caller must
// return at once. Permission comes first, so a user without it never gets a request forwarded.
bool admitCategoryWrite(http::ResponseWriter& w, http::Request& r, const Deps& deps, bool dialog) {
  if (!canPerform(deps, r, "catalog_management")) {
    LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
    return false;
  }
  // Forward returns true when it has dealt with the request itself, hence the negation. Reordering
  // does not come from a dialog and passes an empty refuser.
  return !catalogsync::Forward(w, r, deps, dialog ? dialogRefuser() : catalogsync::Refuser{});
}

// The posted values in their order, trimmed and without blanks: " " and "a" give just "a".
// Duplicates stay, and a key that was not posted gives an empty list.
std::vector<std::string> values(http::Request& r, std::string_view key) {
  std::vector<std::string> out;
  if (const auto* all = r.form().All(key)) {
    for (const auto& v : *all) {
      if (auto t = TrimSpace(v); !t.empty()) out.emplace_back(t);
    }
  }
  return out;
}

// What a create or edit asks for, after checking. For the picture there are four cases: a photo,
// an icon, "none" to clear it, or nothing, which leaves it as it is.
struct categoryForm {
  // An empty color is allowed and means none. icon keeps the posted choice; for a library icon,
  // either iconID or iconPath is filled from it, not both.
  std::string name, color, icon, iconID, iconPath;
  std::vector<std::string> groupIDs, stationIDs;
  // The prepared thumbnail, not the uploaded bytes.
  std::optional<imaging::Image> photo;
  // Empty when the form did not carry the setting, which is different from false.
  std::optional<bool> hidden;
};

// The refusal key, or empty with the form filled.
std::string readCategoryForm(http::Request& r, const Deps& deps, categoryForm& f) {
  // The content type decides how the body is parsed, and only a multipart form can carry a photo.
  // Everything in this function is read or checked without writing, so a refusal here leaves the
  // category untouched.
  const bool multipart = r.header().Get("Content-Type").starts_with("multipart/form-data");
  if (multipart ? !r.ParseMultipartForm(kPhotoLimit) : !r.ParseForm()) return "common.error.invalid_upload";
  f.name = std::string(TrimSpace(r.form().Get("name")));
  f.color = std::string(TrimSpace(r.form().Get("color")));
  if (f.name.empty()) return "categories.error.name_required";
  if (!f.color.empty() && !catalogtypes::ValidItemColor(f.color)) return "categories.error.color_invalid";
  // An unticked checkbox posts nothing, so a companion field tells that the box was on the form.
  // With the companion at "1" and no box value, hidden becomes true; without the companion it
  // stays empty. The form speaks of showing and the store of hiding, hence the !=.
  if (r.form().Get("show_on_sale_screen_field") == "1") f.hidden = r.form().Get("show_on_sale_screen") != "1";
  f.icon = std::string(TrimSpace(r.form().Get("icon")));
  if (!f.icon.empty() && f.icon != "none") {
    const auto* icon = iconid::ByKey(f.icon);
    if (!icon) return "categories.error.image_icon_invalid";
    f.iconID = icon->ID;
    // An icon without an ID is referred to by its file in the library: the key "cup" would give
    // the library prefix followed by cup.svg.
    if (f.iconID.empty()) f.iconPath = std::string(iconid::kLibraryAssetPrefix) + f.icon + ".svg";
  }
  if (multipart && r.multipart_form()) {
    // Browsers send an empty part for a file input left blank, so a size of 0 counts as no photo
    // and not as a broken one.
    if (auto file = r.FormFile("image"); file && *file && (*file)->size > 0) {
      if ((*file)->size > kPhotoLimit) return "catalog.error.image_too_large";
      auto reader = (*file)->Open();
      if (!reader) return "catalog.error.image_invalid";
      auto bytes = http::ReadAll(**reader, kPhotoLimit);
      if (!bytes) return "catalog.error.image_invalid";
      // Turns the upload into the thumbnail to store. Too many pixels gets the same message as too
      // many bytes, since a small file can still unpack to a huge picture; any other failure is an
      // invalid image.
      auto img = imaging::PrepareThumb(*bytes);
      if (!img) {
        return Is(img.error(), imaging::ErrTooManyPixels) ? "catalog.error.image_too_large"
                                                           : "catalog.error.image_invalid";
      }
      f.photo = std::move(*img);
    }
  }
  f.groupIDs = values(r, "group_id");
  f.stationIDs = values(r, "station_id");
  const Context& ctx = r.context();
  // An id that is not among the active groups refuses the whole form; it is not quietly dropped.
  // With nothing chosen, the lookup is skipped.
  if (!f.groupIDs.empty()) {
    auto active = catalog::ModifierRepo().ListActiveModifierGroups(ctx, *deps.Db);
    if (!active) return "categories.error.update";
    for (const auto& id : f.groupIDs) {
      if (std::none_of(active->begin(), active->end(), [&](const auto& g) { return g.ID == id; })) {
        return "categories.error.invalid_selection";
      }
    }
  }
  // The same check for stations. A failed lookup is reported as a failed update, not as a wrong
  // choice.
  if (!f.stationIDs.empty()) {
    auto stations = cv::kitchen::StationRepo().ListKitchenStations(ctx, *deps.Db);
    if (!stations) return "categories.error.update";
    for (const auto& id : f.stationIDs) {
      if (std::none_of(stations->begin(), stations->end(), [&](const auto& s) { return s.ID == id; })) {
        return "categories.error.invalid_selection";
      }
    }
  }
  return {};
}

// The store keeps links to retired groups after the chosen ones: the dialog
// shows only active groups, so such links survive an edit.
Status writeLinks(const Context& ctx, const Deps& deps, const std::string& id, const categoryForm& f) {
  // Only the group links are set in this patch; name and color were stored by the caller. The list
  // is passed on even when empty, so a form with no group ticked is handled as well.
  catalog::CategoryPatch patch{.GroupIDs = f.groupIDs};
  if (auto st = catalog::CatalogRepo().UpdateCategoryPartial(ctx, *deps.Db, id, patch); !st) return Fail(st.error());
  // Reached only once the group links are stored. An empty station list is passed on too.
  return cv::kitchen::StationRepo().SetCategoryStationRoutes(ctx, *deps.Db, id, f.stationIDs);
}

// Call this after the row has stopped pointing at the file. A file that is not there is no error,
// so it may be called for a category that never had an upload. Any other failure is only logged,
// because the category already shows its new picture.
void removeCategoryUpload(std::string_view id) {
  std::error_code ec;
  std::filesystem::remove(categoryThumbFile(id), ec);
  if (ec) logging::L().Warnf("[categories] remove superseded upload for {}: {}", id, ec.message());
}

// The icon to keep beside a photo. A stored icon ID is used first; a category that has only a
// library path gets the ID looked up from that path, which would be lost once the photo's path
// replaces it. The result is empty when there is neither, and an error when the category does not
// exist.
Result<std::string> storedCategoryIcon(const Context& ctx, const Deps& deps, std::string_view id) {
  auto pic = catalog::CatalogRepo().CategoryPicture(ctx, *deps.Db, id);
  if (!pic) return Fail(pic.error());
  if (!*pic) return Fail(catalog::ErrCategoryNotFound);
  if (!(*pic)->Icon.empty()) return (*pic)->Icon;
  return iconid::IDForAssetPath((*pic)->ImagePath).value_or("");
}

// The outcome for the audit row, or the refusal key.
std::string applyPicture(const Context& ctx, const Deps& deps, const std::string& id, const categoryForm& f,
                         std::string& outcome) {
  // A photo wins over an icon posted in the same form. With neither, no branch runs: the picture
  // stays and outcome remains empty.
  catalog::CatalogRepo repo;
  if (f.photo) {
    if (auto st = storeCategoryPhoto(ctx, deps, id, *f.photo); !st) {
      logging::L().Errorf("[categories] store photo for {}: {}", id, st.error());
      return "categories.error.update";
    }
    outcome = "upload";
  } else if (f.icon == "none") {
    // The row is changed before the file is removed. The other way round, a failed write would
    // leave a row that points at a deleted file.
    if (!repo.SetCategoryPicture(ctx, *deps.Db, id, "", "")) return "categories.error.update";
    removeCategoryUpload(id);
    outcome = "none";
  } else if (!f.iconID.empty() || !f.iconPath.empty()) {
    // The path comes before the icon ID in this call, and one of the two is empty. An earlier
    // upload is removed afterwards, as no row refers to it any more.
    if (!repo.SetCategoryPicture(ctx, *deps.Db, id, f.iconPath, f.iconID)) return "categories.error.update";
    removeCategoryUpload(id);
    // Keeps the chosen key for the audit row, for example "icon:cup".
    outcome = "icon:" + f.icon;
  }
  return {};
}

// Records who did what. Details are null unless the picture changed, as in {"image": "upload"}.
// The change is already stored when this runs, so a failed audit write is logged and the user
// still gets a success.
void auditCategory(http::Request& r, const Deps& deps, std::string_view id, std::string_view action,
                   const std::string& outcome = {}) {
  nlohmann::json details = outcome.empty() ? nlohmann::json(nullptr) : nlohmann::json{{"image", outcome}};
  if (auto st = writeAudit(r.context(), *deps.Db, settingsActorID(r), "", "category", id, action, details); !st) {
    logging::L().Errorf("[categories] audit {} {}: {}", action, id, st.error());
  }
}

// Picks the message for a failed create or rename. Problems with the text itself come first, then
// a missing name or category; other is the caller's fallback, which lets create and rename end in
// different messages.
std::string_view categoryNameErrorKey(const Error& err, std::string_view other) {
  if (std::string_view key = catalogTextErrorKey(err); !key.empty()) return key;
  if (Is(err, catalog::ErrCategoryNameRequired)) return "categories.error.name_required";
  if (Is(err, catalog::ErrCategoryNotFound)) return "categories.error.not_found";
  return other;
}

// The shared end of create and update, called once the category's own row is stored. Links come
// before the picture and the audit row last, so a refusal at either step leaves no audit entry for
// the save.
void finishSave(http::ResponseWriter& w, http::Request& r, const Deps& deps, const std::string& id,
                const categoryForm& f, std::string_view action) {
  // The stations were checked when the form was read, but one can disappear before this write.
  // That case is told to the user as an invalid choice, and any other as a failed update.
  if (auto st = writeLinks(r.context(), deps, id, f); !st) {
    logging::L().Infof("[categories] links of {}: {}", id, st.error());
    return refuseCategoryChange(w, r, Is(st.error(), cv::kitchen::ErrRouteTargetNotFound)
                                          ? "categories.error.invalid_selection"
                                          : "categories.error.update");
  }
  std::string outcome;
  if (auto key = applyPicture(r.context(), deps, id, f, outcome); !key.empty()) return refuseCategoryChange(w, r, key);
  auditCategory(r, deps, id, action, outcome);
  redirectAfterDialog(w, r, kCategoriesPage);
}

// Order matters here: permission and forwarding first, then the body limit, then the form, so that
// nothing is stored before the whole form is accepted.
void createCategory(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitCategoryWrite(w, r, deps, true)) return;
  // Has to be set before readCategoryForm, which parses the body.
  r.LimitBody(kCategoryBodyLimit);
  categoryForm f;
  if (auto key = readCategoryForm(r, deps, f); !key.empty()) return refuseCategoryChange(w, r, key);
  // A form without the sale screen setting creates a category that is shown. The new id is needed
  // before the picture can be stored, because the photo's file path contains it.
  auto id = catalog::CatalogRepo().CreateCategoryWithColorHidden(r.context(), *deps.Db, f.name, f.color,
                                                                 f.hidden.value_or(false));
  if (!id) {
    // True means this call has already written the response, so nothing more may be sent.
    if (answerIfNoSpace(w, r, id.error(), "categories")) return;
    logging::L().Infof("[categories] create {}: {}", Quote(f.name), id.error());
    return refuseCategoryChange(w, r, categoryNameErrorKey(id.error(), "categories.error.create"));
  }
  finishSave(w, r, deps, *id, f, "category_create");
}

// The id becomes a directory name in categoryThumbFile, so separators and dots are refused along
// with an empty id: "../x" and "a.b" both fail.
bool pathIDValid(std::string_view id) { return !id.empty() && id.find_first_of("/\\.") == std::string_view::npos; }

// Does its own permission check instead of using admitCategoryWrite, because the id is checked
// between permission and forwarding: a malformed id is answered here and never forwarded.
void updateCategory(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  std::string id(r.PathValue("id"));
  if (!canPerform(deps, r, "catalog_management")) {
    return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
  }
  if (!pathIDValid(id)) return refuseCategoryChange(w, r, "categories.error.not_found");
  if (catalogsync::Forward(w, r, deps, dialogRefuser())) return;
  r.LimitBody(kCategoryBodyLimit);
  categoryForm f;
  if (auto key = readCategoryForm(r, deps, f); !key.empty()) return refuseCategoryChange(w, r, key);
  // Passes hidden on as an optional, so the store can tell a form without that setting from one
  // that asks for the category to be shown.
  if (auto st = catalog::CatalogRepo().UpdateCategoryWithHidden(r.context(), *deps.Db, id, f.name, f.color, f.hidden);
      !st) {
    if (answerIfNoSpace(w, r, st.error(), "categories")) return;
    logging::L().Infof("[categories] update {}: {}", id, st.error());
    return refuseCategoryChange(w, r, categoryNameErrorKey(st.error(), "categories.error.rename"));
  }
  finishSave(w, r, deps, id, f, "category_update");
}

// Switches a category on or off by the posted active field; only "1" switches it on.
void setCategoryActive(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitCategoryWrite(w, r, deps, true)) return;
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  std::string id(r.PathValue("id"));
  const bool active = r.form().Get("active") == "1";
  if (auto st = catalog::CatalogRepo().SetCategoryActive(r.context(), *deps.Db, id, active); !st) {
    // The store refuses to switch off a category that still has items. The typed error carries
    // their number, which the message shows.
    if (const auto* has = As<catalog::ErrCategoryHasItems>(st.error())) {
      return refuseCategoryChange(w, r, "categories.error.deactivate_blocked", has->Count);
    }
    if (answerIfNoSpace(w, r, st.error(), "categories")) return;
    logging::L().Infof("[categories] set {} active={}: {}", id, active, st.error());
    return refuseCategoryChange(
        w, r, Is(st.error(), catalog::ErrCategoryNotFound) ? "categories.error.not_found" : "categories.error.update");
  }
  auditCategory(r, deps, id, active ? "category_activate" : "category_deactivate");
  redirectAfterDialog(w, r, kCategoriesPage);
}

// Stores the order of the posted ids. It answers with plain statuses instead of a redirect: 400
// for a missing or empty list, 500 for a failed write and 204 without a body on success.
void reorderCategories(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitCategoryWrite(w, r, deps, false)) return;
  auto posted = postedList(r, "ids");
  if (!posted || posted->empty()) return http::PlainError(w, "ids required", 400);
  const std::vector<std::string>& ids = *posted;
  if (auto st = catalog::CatalogRepo().SetCategorySortOrder(r.context(), *deps.Db, ids); !st) {
    logging::L().Errorf("[{}] {}", "categories_reorder", st.error());
    return LocalizedError(w, r, 500, "categories.error.update");
  }
  std::string joined;
  // One audit row covers the whole new order, with the ids joined as its subject: a, b and c
  // become "a,b,c".
  for (const auto& id : ids) joined += (joined.empty() ? "" : ",") + id;
  auditCategory(r, deps, joined, "category_reorder");
  w.WriteHeader(204);
}

// Gathers everything before it renders anything, so a failed read can still be answered with a
// clean error page. The same data serves the full page and the htmx fragment.
void categoriesPage(const auth::Router& router, http::ResponseWriter& w, http::Request& r, const Deps& deps,
                    const PluginServices& plugins) {
  if (!requirePage(deps, w, r, "catalog_management")) return;
  const Context& ctx = r.context();
  std::string locale = l10n::ResolveLocale(w, r);
  catalog::CatalogRepo repo;
  auto cats = repo.ListCategoriesForAdmin(ctx, *deps.Db);
  auto groups = catalog::ModifierRepo().ListActiveModifierGroups(ctx, *deps.Db);
  cv::kitchen::StationRepo kitchen_repo;
  auto stations = kitchen_repo.ListKitchenStations(ctx, *deps.Db);
  auto routes = kitchen_repo.AllCategoryStationRoutes(ctx, *deps.Db);
  if (!cats || !groups || !stations || !routes) {
    // Follows the order of the reads and reports the first that failed; error() is asked only of a
    // result that has no value.
    const Error& err = !cats ? cats.error() : !groups ? groups.error() : !stations ? stations.error() : routes.error();
    return render::RenderError(w, r, 500, "common.error.server", err);
  }
  tmpl::List rows;
  for (const auto& c : *cats) {
    std::vector<std::string> linked;
    // One query per category. It fetches all linked groups, not just the active ones listed for
    // the page.
    if (auto all = catalog::ModifierRepo().ListAllGroupsForCategory(ctx, *deps.Db, c.ID)) {
      for (const auto& g : *all) linked.push_back(g.ID);
    } else {
      return render::RenderError(w, r, 500, "common.error.server", all.error());
    }
    // A category without routes has no entry in the map and gets an empty list below.
    auto routed = routes->find(c.ID);
    // The keys are the form's field names, as readCategoryForm and setCategoryActive read them, so
    // a renamed field has to change in both places. show_on_sale_screen is the opposite of the
    // stored hidden flag.
    nlohmann::json fields{{"name", c.Name},
                          {"color", c.Color},
                          {"show_on_sale_screen", c.SellScreenHidden ? "0" : "1"},
                          {"group_id", linked},
                          {"station_id", routed != routes->end() ? routed->second : std::vector<std::string>{}},
                          {"active", c.IsActive ? "1" : "0"}};
    rows.push_back(tmpl::Map{{"ID", tmpl::Value(c.ID)},
                             {"Name", tmpl::Value(c.Name)},
                             {"Color", tmpl::Value(c.Color)},
                             {"IsActive", tmpl::Value(c.IsActive)},
                             {"ItemCount", tmpl::Value(c.ItemCount)},
                             {"Hidden", tmpl::Value(c.SellScreenHidden)},
                             {"Thumb", tmpl::Value(tilegrid::CategoryThumb(c.ImagePath, c.Icon))},
                             {"Fields", tmpl::Value(fields.dump())}});
  }
  tmpl::List group_list, station_list, colors;
  for (const auto& g : *groups) group_list.push_back(tmpl::Map{{"ID", tmpl::Value(g.ID)}, {"Name", tmpl::Value(g.Name)}});
  for (const auto& s : *stations) {
    station_list.push_back(tmpl::Map{{"ID", tmpl::Value(s.ID)}, {"Name", tmpl::Value(s.Name)}});
  }
  for (const auto& c : catalogtypes::kItemColors) {
    colors.push_back(tmpl::Map{{"Hex", tmpl::Value(std::string(c.Hex))},
                               {"MessageKey", tmpl::Value(std::string(c.MessageKey))}});
  }
  // An empty address means this till follows no other, and then reachability is not asked. Links
  // may be null and is checked before use.
  std::string primary = deps.SyncPrimaryURL(ctx);
  bool unreachable = !primary.empty() && deps.Links && deps.Links->MainTillUnreachable(ctx);
  std::string err = l10n::queryBannerKey(r, "err");
  int64_t count = 0;
  if (auto c = r.query().Get("count"); !c.empty()) {
    // The number comes from the address, so only digits are taken, and at most nine of them, which
    // std::stoll can always hold: "12" gives 12, while "-3" and "1234567890" give 0.
    count = std::all_of(c.begin(), c.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) && c.size() < 10
                ? std::stoll(std::string(c))
                : 0;
  }
  std::string err_text;
  if (!err.empty()) {
    err_text = err == "categories.error.deactivate_blocked"
                   ? l10n::TM(locale, err, {{"count", msgfmt::Value(count)}})
                   : std::string(l10n::T(locale, err).str());
  }
  bool fragment = render::IsFragmentSwap(w, r);
  tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.categories").str())},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"menuItems", menuItemsValue(deps)},
                 {"categories", tmpl::Value(std::move(rows))},
                 {"groups", tmpl::Value(std::move(group_list))},
                 {"stations", tmpl::Value(std::move(station_list))},
                 {"itemColors", tmpl::Value(std::move(colors))},
                 {"builtinIconGroups", iconGroupsValue(ShopPickerIconGroups(ctx, deps.Settings.get()))},
                 {"AICutout", tmpl::Value(aiCutoutOffered(r, deps, plugins))},
                 {"errKey", tmpl::Value(err)},
                 {"errText", tmpl::Value(err_text)},
                 {"errCount", tmpl::Value(count)},
                 {"SyncPrimary", tmpl::Value(primary)},
                 {"SyncUnreachable", tmpl::Value(unreachable)}};
  // The title travels in a response header, so it has to be written before the body below. It gets
  // a copy of data, which is moved away at the render.
  if (fragment) render::writePageTitleHeader(w, tmpl::Value(data));
  auto shared = render::sharedTemplates();
  // The first shared template leads, the page's own follows and the remaining shared ones come
  // after it. The shared list must not be empty.
  std::vector<std::string> files{shared.front(), "ui/pages/categories.html"};
  files.insert(files.end(), shared.begin() + 1, shared.end());
  files.push_back("ui/partials/photo_cutout.html");
  auto render = render::RenderWith(files, render::FuncsFor(locale));
  render(fragment ? "content" : "base", tmpl::Value(std::move(data)))(w, r);
  // A fragment swap replaces only the content, so the navigation rail is sent after it as an
  // out-of-band piece.
  if (fragment) itemsnav::WriteRailOOB(w, r, kCategoriesPage, itemsnav::Sections(router, deps, locale));
}

}  // namespace

// One fixed file name per category, so a new photo overwrites the last. The path must match the
// address built in storeCategoryPhoto.
std::filesystem::path categoryThumbFile(std::string_view category_id) {
  return std::filesystem::path(paths::DataDir()) / "public" / "assets" / "categories" / std::string(category_id) /
         "thumb.png";
}

// Writes the file first and the row second, so the row never names a file that was not written.
// The icon is stored again beside the photo, which gives clearCategoryPicture something to return
// to.
Status storeCategoryPhoto(const Context& ctx, const Deps& deps, std::string_view category_id,
                          const imaging::Image& img) {
  if (auto st = imaging::WriteThumbPNG(img, categoryThumbFile(category_id)); !st) return st;
  auto icon = storedCategoryIcon(ctx, deps, category_id);
  if (!icon) return Fail(icon.error());
  return catalog::CatalogRepo().SetCategoryPicture(
      ctx, *deps.Db, category_id, "/public/assets/categories/" + std::string(category_id) + "/thumb.png", *icon);
}

// Takes away the photo but keeps the icon, unlike the "none" choice in the form, which clears
// both. The icon is read first because it may have to be worked out from the path that is about to
// be emptied, and the file goes last, once the row no longer names it.
Status clearCategoryPicture(const Context& ctx, const Deps& deps, std::string_view category_id) {
  auto icon = storedCategoryIcon(ctx, deps, category_id);
  if (!icon) return Fail(icon.error());
  if (auto st = catalog::CatalogRepo().SetCategoryPicture(ctx, *deps.Db, category_id, "", *icon); !st) return st;
  removeCategoryUpload(category_id);
  return Ok();
}

// The page's handler keeps references to router, deps and plugins, so all three must outlive the
// routes. Each route only asks for a signed-in user; the catalog_management check is made inside
// every handler, and a new handler needs one of its own.
void registerCategories(auth::Router& router, const Deps& deps, const PluginServices& plugins) {
  auto bind = [&deps](auto h) { return bindDeps(deps, h); };
  router.Handle(
      "GET /categories",
      [&router, &deps, &plugins](http::ResponseWriter& w, http::Request& r) {
        categoriesPage(router, w, r, deps, plugins);
      },
      auth::kSignedInRoute);
  router.Handle("POST /api/categories", bind(createCategory), auth::kSignedInRoute);
  router.Handle("POST /api/categories/reorder", bind(reorderCategories), auth::kSignedInRoute);
  router.Handle("POST /api/categories/{id}", bind(updateCategory), auth::kSignedInRoute);
  router.Handle("POST /api/categories/{id}/active", bind(setCategoryActive), auth::kSignedInRoute);
}

}  // namespace cv::pages::catalogscreens
