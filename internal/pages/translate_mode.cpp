/*
 * Serves the translate mode switch, the panel for one message key, and the saving or clearing of a
 * shop's own wording. The panel and override handlers check both the cookie and the user's right
 * on each request, so the cookie alone grants nothing. A change goes to the translation repo, then
 * the shop overrides are reloaded, an audit row is written and the panel is drawn again. The one
 * state kept here is the parsed built-in English catalogue, shared between threads behind a mutex.
 */
#include "internal/pages/translate_mode.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/assets/assets.h"
#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/config/i18n.h"
#include "internal/db/db.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/render/translate_mode.h"
#include "internal/i18nmeta/i18nmeta.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/display_mode.h"
#include "internal/pages/errors.h"
#include "internal/pages/route_bind.h"
#include "internal/pages/settings_common.h"
#include "internal/pages/shop_texts.h"
#include "internal/qrpng/qrpng.h"
#include "internal/settings/translation_repo.h"
#include "platform/http/cookie.h"
#include "platform/http/http.h"

namespace cv::pages {

namespace {

constexpr std::string_view kCookie = "cv_translate_mode";
constexpr std::string_view kPanel = "ui/partials/translate_panel.html";
constexpr size_t kMaxKeys = 20;
constexpr size_t kMaxNamespaces = 200;
// Counted in bytes, not characters: 101 two-byte letters make 202 bytes, so such an item is
// skipped.
constexpr size_t kMaxItemBytes = 200;
constexpr int kQRSide = 200;

// The slash in the second test keeps a path such as /self-orders out, while /self-order and
// /self-order/menu match.
bool selfOrderPath(std::string_view path) {
  return path == "/self-order" || path.starts_with("/self-order/") || path.starts_with("/api/self-order");
}

// The built-in English texts; null while they cannot be read, so the next
// question reads them again.
std::shared_ptr<const config::Texts> coreTexts() {
  // Both statics live on the heap and are never destroyed, so a call during program exit still
  // finds them. The lock is held through reading and parsing, so threads asking together do not
  // parse side by side.
  static std::mutex* mu = new std::mutex;
  static std::shared_ptr<const config::Texts>* texts = new std::shared_ptr<const config::Texts>;
  std::lock_guard lock(*mu);
  if (*texts) return *texts;
  auto raw = assets::Read("locales/en.json");
  if (!raw) {
    logging::L().Warnf("translate mode: read en.json: {}", "not built into the program");
    return nullptr;
  }
  // With exceptions off, broken JSON yields a discarded value, which is not an object either, so
  // one test covers both failures and nothing is cached.
  auto doc = nlohmann::json::parse(*raw, nullptr, false);
  if (!doc.is_object()) {
    logging::L().Warnf("translate mode: parse en.json: {}", "not a JSON object of texts");
    return nullptr;
  }
  auto out = std::make_shared<config::Texts>();
  for (auto& [k, v] : doc.items()) {
    if (v.is_string()) out->emplace(k, v.get<std::string>());
  }
  *texts = std::move(out);
  return *texts;
}

// Items from splitList hold no comma or space, so splitting the joined text again gives the same
// items in the same order.
std::string joinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

tmpl::Value stringsValue(const std::vector<std::string>& items) {
  tmpl::List out;
  for (const auto& s : items) out.push_back(tmpl::Value(s));
  return out;
}

class translateModeRoutes {
 public:
  explicit translateModeRoutes(const Deps& deps) : deps_(deps) {}

  void toggle(http::ResponseWriter& w, http::Request& r) {
    r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
    bool on = r.PostFormValue("on") == "1";
    // Only switching on needs the right. Switching off goes through even where the mode is no
    // longer allowed, so nobody is left with a cookie they cannot clear.
    if (on && !translateModeAllowed(deps_, r)) return refuse(w, r);
    http::Cookie c{.name = std::string(kCookie),
                   .value = on ? "1" : "",
                   .path = "/",
                   .secure = r.tls(),
                   .http_only = true,
                   .same_site = http::SameSite::kStrict};
    // A negative age tells the browser to drop the cookie. The path must stay the one it was set
    // with, or the browser would keep the old cookie.
    if (!on) c.max_age = -1;
    http::SetCookie(w, c);
    if (auto user = auth::FromContext(r); user && deps_.Db) {
      if (auto st = writeAudit(r.context(), *deps_.Db, user->ID, "", "translation", "translate_mode",
                               on ? "translate_mode_on" : "translate_mode_off", nullptr);
          !st)
        logging::L().Warnf("audit {}: {}", on ? "translate_mode_on" : "translate_mode_off", st.error());
    }
    w.header().Set("HX-Refresh", "true");
    w.WriteHeader(200);
  }

  void panel(http::ResponseWriter& w, http::Request& r) {
    if (!translateModeActive(deps_, r)) return refuse(w, r);
    std::string key(TrimSpace(r.query().Get("key")));
    auto keys = splitList(r.query().Get("keys"), kMaxKeys);
    auto namespaces = splitList(r.query().Get("ns"), kMaxNamespaces);
    if (key.empty() && !keys.empty()) key = keys.front();
    render(w, r, key, keys, namespaces, "");
  }

  // Saves, clears or leaves alone the shop's text of one key, then answers with the redrawn panel.
  // A blank text is not stored, and action then stays null, which skips both the reload and the
  // audit row.
  void override_(http::ResponseWriter& w, http::Request& r) {
    if (!translateModeActive(deps_, r)) return refuse(w, r);
    r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
    auto cat = l10n::Catalogue();
    if (!cat) return LocalizedError(w, r, 500, "common.error.server");
    // The override is stored under the same locale that render looks up: both pass the request
    // locale through servedLocale, so what is written here is what the panel shows.
    std::string locale = servedLocale(*cat, l10n::RequestLocale(r));
    std::string key(TrimSpace(r.PostFormValue("key")));
    std::string value = r.PostFormValue("value");
    if (key.empty()) return render::RefuseText(w, "key required", 400);
    std::string status;
    std::string user = settingsActorID(r);
    std::string now = auditTimeNow();
    const char* action = nullptr;
    if (r.PostFormValue("op") == "reset") {
      if (auto st = settings::TranslationRepo().ClearOverride(r.context(), *deps_.Db, locale, key); !st) {
        return LogAndLocalizedError(w, r, 500, "common.error.server", "translate mode", st.error());
      }
      action = "translation_override_cleared";
      status = "reset";
    } else if (TrimSpace(value).empty()) {
      status = "empty";
    } else {
      // An empty reference skips the comparison. Otherwise the new wording must have the
      // reference's placeholders, since the values filled in at run time depend on them.
      std::string reference = placeholderReference(*cat, key);
      if (!reference.empty() && !config::SamePlaceholders(value, reference)) {
        return LocalizedError(w, r, 400, "translations.error.placeholders");
      }
      if (auto st = settings::TranslationRepo().SetOverride(r.context(), *deps_.Db, locale, key, value, user, now);
          !st) {
        return LogAndLocalizedError(w, r, 500, "common.error.server", "translate mode", st.error());
      }
      action = "translation_override_set";
      status = "saved";
    }
    if (action) {
      // Must come before render, which asks for the catalogue again to show the text now in
      // effect.
      reloadShopOverrides(r.context(), *deps_.Db);
      if (auto st = writeAudit(r.context(), *deps_.Db, user, "", "translation", locale + "/" + key, action,
                               {{"via", "translate_mode"}, {"locale", locale}, {"key", key}});
          !st)
        logging::L().Warnf("audit {}: {}", action, st.error());
    }
    render(w, r, key, splitList(r.PostFormValue("keys"), kMaxKeys), splitList(r.PostFormValue("ns"), kMaxNamespaces),
           status);
  }

 private:
  void refuse(http::ResponseWriter& w, http::Request& r) {
    bool kiosk = selfOrderPath(r.path()) || inSelfOrderMode(r.context(), deps_);
    LocalizedError(w, r, 403, kiosk ? "translations.mode.refused_kiosk" : "common.error.manager_or_admin_required");
  }

  // Draws the panel for one key, or answers 404 when the catalogue lists no such key in the served
  // locale. status carries the outcome of override_ and is empty when the panel is merely opened.
  void render(http::ResponseWriter& w, http::Request& r, const std::string& key, const std::vector<std::string>& keys,
              const std::vector<std::string>& namespaces, std::string_view status) {
    auto cat = l10n::Catalogue();
    if (!cat) return LocalizedError(w, r, 500, "common.error.server");
    std::string locale = servedLocale(*cat, l10n::RequestLocale(r));
    std::optional<config::TranslationEntry> entry;
    for (auto& e : cat->Entries(locale)) {
      if (e.Key == key) {
        entry = std::move(e);
        break;
      }
    }
    if (!entry) return LocalizedError(w, r, 404, "translations.mode.unknown_key");
    // "value" is the text in effect, whatever its source; "overrideValue" is added below only when
    // the shop's own wording is that source.
    tmpl::Map data{{"key", tmpl::Value(key)},
                   {"keyHTML", tmpl::Value(tmpl::HTML{keyBreakHTML(key)})},
                   {"keys", stringsValue(keys)},
                   {"keysParam", tmpl::Value(joinComma(keys))},
                   {"nsParam", tmpl::Value(joinComma(namespaces))},
                   {"locale", tmpl::Value(locale)},
                   {"value", tmpl::Value(cat->T(locale, key).str())},
                   {"reference", tmpl::Value(entry->Reference)},
                   {"override", tmpl::Value(entry->Source == "shop")},
                   {"status", tmpl::Value(std::string(status))}};
    if (entry->Source == "shop") data.emplace("overrideValue", tmpl::Value(entry->Value));
    // Metadata is an extra: when it cannot be loaded, the panel still appears, without areas,
    // description, link or QR code.
    auto meta = i18nmeta::Builtin();
    if (!meta) {
      logging::L().Warnf("translate mode: key metadata: {}", meta.error());
    } else {
      const i18nmeta::Catalog& m = **meta;
      std::string area = m.AreaFor(key);
      data.emplace("area", tmpl::Value(area));
      if (const auto* k = m.Find(key)) {
        data.emplace("meta", tmpl::Map{{"Description", tmpl::Value(k->Description)},
                                       {"Placeholders", stringsValue(k->Placeholders)},
                                       {"MaxLength", tmpl::Value(k->MaxLength)}});
      }
      std::set<std::string> areas{area};
      // AreaFor takes a whole key, so a namespace gets a made-up last part: "sales" is asked as
      // "sales.x". The set drops areas that repeat.
      for (const auto& ns : namespaces) areas.insert(m.AreaFor(ns + ".x"));
      data.emplace("pageAreas", stringsValue(std::vector<std::string>(areas.begin(), areas.end())));
      // Keys outside the built-in English catalogue get no Weblate link. If the QR code cannot be
      // encoded, the link still stands.
      if (isCoreKey(key)) {
        std::string url = i18nmeta::WeblateURL(area, locale, key);
        data.emplace("weblateURL", tmpl::Value(url));
        if (auto png = qrpng::EncodePNG(url, kQRSide)) {
          data.emplace("qr", tmpl::Value(tmpl::URL{"data:image/png;base64," + Base64Encode(*png)}));
        }
      }
    }
    w.header().Set("Cache-Control", "no-store");
    render::RenderPartial(std::string(kPanel), tmpl::Value(std::move(data)))(w, r);
  }

  // Held by reference, so the Deps given to registerTranslateMode must outlive the routes.
  const Deps& deps_;
};

}  // namespace

bool translateModeOffered(const Deps& deps, http::Request& r) {
  if (deps.Cfg && deps.Cfg->Demo) return false;
  return !inSelfOrderMode(r.context(), deps);
}

bool translateModeAllowed(const Deps& deps, http::Request& r) {
  if (selfOrderPath(r.path())) return false;
  if (!translateModeOffered(deps, r)) return false;
  return canPerform(deps, r, "settings");
}

bool translateModeAsked(const http::Request& r) {
  auto c = r.Cookie(kCookie);
  return c && *c == "1";
}

// The cookie is tested first, so a request without it costs no settings or permission lookup.
bool translateModeActive(const Deps& deps, http::Request& r) {
  return translateModeAsked(r) && translateModeAllowed(deps, r);
}

bool isCoreKey(std::string_view key) {
  auto texts = coreTexts();
  return texts && texts->contains(key);
}

// Empty both for an unknown key and for an unreadable catalogue; callers cannot tell the two
// apart.
std::optional<std::string> coreEnglishText(std::string_view key) {
  auto texts = coreTexts();
  if (!texts) return std::nullopt;
  auto it = texts->find(key);
  if (it == texts->end()) return std::nullopt;
  return it->second;
}

// Order of first appearance is kept, and limit counts the items kept, not those read. "a, b,,a"
// gives "a" and "b": the gaps after the commas are empty items and the last "a" is already in
// seen.
std::vector<std::string> splitList(std::string_view text, size_t limit) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  size_t i = 0;
  while (i < text.size() && out.size() < limit) {
    size_t end = text.find_first_of(", \t\r\n", i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = text.substr(i, end - i);
    i = end + 1;
    if (item.empty() || item.size() > kMaxItemBytes || seen.contains(item)) continue;
    seen.emplace(item);
    out.emplace_back(item);
  }
  return out;
}

// A match returns the catalogue's own spelling, so "DE" finds an available "de". Without a match
// the text is cut at its first hyphen, underscores counting as hyphens; a text with neither comes
// back whole in lower case.
std::string servedLocale(const config::I18n& cat, std::string_view locale) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::string want = lower(locale);
  for (const auto& l : cat.Available()) {
    if (lower(l) == want) return l;
  }
  std::replace(want.begin(), want.end(), '_', '-');
  return want.substr(0, want.find('-'));
}

// The routes themselves ask only for auth::kSignedInRoute; the "settings" right is checked inside
// the handlers, so a handler added here needs its own check. Each binding is given the same shared
// routes object.
void registerTranslateMode(auth::Router& router, const Deps& deps) {
  auto routes = std::make_shared<translateModeRoutes>(deps);
  router.Handle("POST /api/translate-mode", bindRoute(routes, &translateModeRoutes::toggle), auth::kSignedInRoute);
  router.Handle("GET /ui/translate-mode/panel", bindRoute(routes, &translateModeRoutes::panel), auth::kSignedInRoute);
  router.Handle("POST /api/translate-mode/override", bindRoute(routes, &translateModeRoutes::override_),
                auth::kSignedInRoute);
}

}  // namespace cv::pages
