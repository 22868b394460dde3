/*
 * Lets a signed-in operator choose a theme and a browsing mode, and keeps each choice as a row
 * under their user id. Both save routes run through saveMyDisplay and differ only in the stored
 * key, the form field, the validity check and the refusal text. An empty choice deletes the row,
 * after which the till's own value applies. The page puts the saved rows beside the till's current
 * state, so that its "use the till's" options can name what they stand for.
 */
#include "internal/pages/settingscreens/my_display.h"

#include <functional>

#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/identity/user_display_repo.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/shell_page.h"
#include "internal/pages/themes.h"
#include "platform/http/http.h"

namespace cv::pages::settingscreens {

namespace {

// Counts the whole form body in bytes, other fields included.
constexpr int64_t kMyDisplayBodyLimit = 4096;
// Counts bytes after trimming: 128 is accepted, 129 is refused.
constexpr size_t kValueLimit = 128;
// The page offers the modes in this order. A new one also needs its label and its "_hint" text
// under "settings.sell_screen.browsing_mode_", because the page builds those keys from the mode's
// name.
constexpr std::string_view kModes[] = {"category_tabs", "all_filter_chips", "strip_overflow"};

// An exact match, case included. An empty string is not a mode.
bool isMode(std::string_view m) { return std::find(std::begin(kModes), std::end(kModes), m) != std::end(kModes); }

void refuseMyDisplay(http::ResponseWriter& w, http::Request& r, int status, std::string_view key) {
  render::RefuseText(w, l10n::T(l10n::RequestLocale(r), key).str(), status);
}

// The checks run from the right to choose, over the operator and the till's role, to the form, and
// each refusal returns before the repository is touched. A refused request therefore leaves the
// earlier choice in place. valid is asked only about values that are neither empty nor too long.
void saveMyDisplay(const Deps& deps, http::ResponseWriter& w, http::Request& r, std::string_view key,
                   std::string_view field, const std::function<bool(std::string_view)>& valid,
                   std::string_view refused_key) {
  if (!canPerform(deps, r, "personal_display"))
    return refuseMyDisplay(w, r, 403, "common.error.manager_or_admin_required");
  auto user = auth::FromContext(r);
  // The rows are kept by user id, so without one there is nowhere to save.
  if (!user || user->ID.empty()) return refuseMyDisplay(w, r, 403, "settings.my_display.no_operator");
  // A till that has a primary address follows another till, and the choice must be made there.
  if (!deps.SyncPrimaryURL(r.context()).empty()) {
    return refuseMyDisplay(w, r, 409, "settings.my_display.error.replica_use_primary");
  }
  // Has to come before ParseForm, which reads the body; a body over the limit then fails to parse
  // and is answered with 400.
  r.LimitBody(kMyDisplayBodyLimit);
  if (!r.ParseForm()) return refuseMyDisplay(w, r, 400, "settings.my_display.error.invalid");
  std::string value(TrimSpace(r.post_form().Get(field)));
  if (value.size() > kValueLimit) return refuseMyDisplay(w, r, 400, "settings.my_display.error.invalid");
  identity::UserDisplayRepo repo;
  Status st = Ok();
  // Empty means "follow the till". It is handled before valid is called, which would refuse it:
  // isMode, for one, is false for an empty string.
  if (value.empty()) {
    st = repo.Delete(r.context(), *deps.Db, user->ID, key);
  } else {
    if (!valid(value)) return refuseMyDisplay(w, r, 400, refused_key);
    st = repo.Set(r.context(), *deps.Db, user->ID, key, value);
  }
  if (!st) {
    // A full disk gets its own answer; only other failures are logged and reported as a server
    // error.
    if (answerIfNoSpace(w, r, st.error(), "my-display")) return;
    logging::L().Errorf("[my-display] save {}: {}", key, st.error());
    return refuseMyDisplay(w, r, 500, "common.error.server");
  }
  w.WriteHeader(204);
}

// Unlike a save, the page still opens without an operator or on a till that follows another one.
// The template is told of both through noOperator and followsMain.
void myDisplayPage(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!requirePage(deps, w, r, "personal_display")) return;
  const Context& ctx = r.context();
  std::string locale = l10n::ResolveLocale(w, r);
  auto user = auth::FromContext(r);
  bool no_operator = !user || user->ID.empty();
  std::map<std::string, std::string> saved;
  if (!no_operator) {
    auto all = identity::UserDisplayRepo().GetAll(ctx, *deps.Db, user->ID);
    if (!all) return render::RenderError(w, r, 500, "common.error.server", all.error());
    saved = std::move(*all);
  }
  RuntimeState state = deps.CurrentState();
  auto themes = availableThemes(ctx, deps);
  // Starts as the bare key, so that the default option still names something when the till's theme
  // is not among those available.
  std::string till_theme_label = state.Theme;
  tmpl::List theme_list;
  bool saved_theme_here = false;
  std::string saved_theme = saved.contains("theme") ? saved["theme"] : "";
  std::string saved_mode = saved.contains("sale.browsing_mode") ? saved["sale.browsing_mode"] : "";
  for (const auto& t : themes) {
    std::string label = l10n::T(locale, t.Label).str();
    // Taken before the source is added below. A theme labelled "Dark" from the source "x" is
    // listed as "Dark (x)", while the default option just says "Dark".
    if (t.Key == state.Theme) till_theme_label = label;
    if (t.Key == saved_theme) saved_theme_here = true;
    if (t.Source != "built-in") label += " (" + t.Source + ")";
    theme_list.push_back(tmpl::Map{{"Key", tmpl::Value(t.Key)}, {"Label", tmpl::Value(label)}});
  }
  // A mode the till holds but this page does not know is shown as "category_tabs".
  std::string till_mode = isMode(state.BrowsingMode) ? state.BrowsingMode : "category_tabs";
  // The hint follows the saved mode if it is a known one, else the till's. With "grid" saved and
  // the till on "strip_overflow", the hint is that of "strip_overflow".
  std::string hint_mode = isMode(saved_mode) ? saved_mode : till_mode;
  tmpl::List modes;
  for (std::string_view m : kModes) {
    std::string mode(m);
    modes.push_back(tmpl::Map{{"Key", tmpl::Value(mode)},
                              {"Label", tmpl::Value(l10n::T(locale, "settings.sell_screen.browsing_mode_" + mode).str())},
                              {"Hint", tmpl::Value(l10n::T(locale, "settings.sell_screen.browsing_mode_" + mode + "_hint").str())}});
  }
  // True for a saved theme that is no longer offered. The page then names it by its key, as there
  // is no label left to show.
  bool theme_missing = !saved_theme.empty() && !saved_theme_here;
  tmpl::Map data{
      {"title", tmpl::Value(l10n::T(locale, "page.title.my_display").str())},
      {"theme", tmpl::Value(deps.ResolvedTheme(r))},
      {"menuItems", menuItemsValue(deps)},
      {"themes", tmpl::Value(std::move(theme_list))},
      {"modes", tmpl::Value(std::move(modes))},
      {"themeDefault", tmpl::Value(l10n::Tf(locale, "settings.my_display.use_till_default", till_theme_label))},
      {"modeDefault",
       tmpl::Value(l10n::Tf(locale, "settings.my_display.use_till_default",
                             l10n::T(locale, "settings.sell_screen.browsing_mode_" + till_mode).str()))},
      {"tillMode", tmpl::Value(till_mode)},
      {"savedTheme", tmpl::Value(saved_theme)},
      {"savedMode", tmpl::Value(saved_mode)},
      {"hintMode", tmpl::Value(hint_mode)},
      {"themeMissing", tmpl::Value(theme_missing)},
      {"themeMissingText", tmpl::Value(theme_missing ? l10n::Tf(locale, "settings.my_display.theme_unavailable", saved_theme)
                                                     : std::string())},
      {"followsMain", tmpl::Value(!deps.SyncPrimaryURL(ctx).empty())},
      {"noOperator", tmpl::Value(no_operator)},
  };
  renderShellPage(w, r, "ui/pages/my_display.html", tmpl::Value(std::move(data)));
}

}  // namespace

void registerMyDisplayPage(auth::Router& router, const Deps& deps) {
  router.Handle(
      "GET /my-display", [&deps](http::ResponseWriter& w, http::Request& r) { myDisplayPage(deps, w, r); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/my-display/theme",
      [&deps](http::ResponseWriter& w, http::Request& r) {
        // The themes are looked up when a choice is saved, since the available ones are not a
        // fixed list as the modes are. The lambda refers to r and deps, which is fine as
        // saveMyDisplay calls it before returning.
        saveMyDisplay(deps, w, r, "theme", "theme",
                      [&](std::string_view v) { return themeAvailable(r.context(), deps, v); },
                      "settings.my_display.error.unknown_theme");
      },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/my-display/browsing-mode",
      [&deps](http::ResponseWriter& w, http::Request& r) {
        saveMyDisplay(deps, w, r, "sale.browsing_mode", "mode", isMode, "settings.my_display.error.unknown_mode");
      },
      auth::kSignedInRoute);
}

}  // namespace cv::pages::settingscreens
