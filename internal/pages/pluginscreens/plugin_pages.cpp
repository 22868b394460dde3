// Plug-in pages without a view: the plug-in's content bundle for the
// operator's language, else its own HTML file in a frame that may run
// nothing, else a placeholder. Everything read from the plug-in's folder is
// drawn as text, except the frame's document, which the frame keeps in an
// opaque origin without scripts.

#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "internal/base/hex.h"
#include "internal/base/html_escape.h"
#include "internal/base/read_file.h"
#include "internal/base/text.h"
#include "internal/l10n/locale.h"
#include "internal/l10n/numbers.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/pluginscreens/plugin_pages.h"
#include "internal/pages/shell_page.h"
#include "internal/paths/paths.h"
#include "internal/render/render.h"
#include "internal/render/shell.h"
#include "platform/http/http.h"

namespace cv::pages::pluginscreens {

namespace {

namespace fs = std::filesystem;
using BundleJson = nlohmann::json;

// Sort orders the entries in bundleView and is not among the fields given to the template.
struct entryView {
  std::string Question, Answer, Search;
  int64_t Sort = 0;
};
struct categoryView {
  std::string Name;
  int64_t Sort = 0;
  std::vector<entryView> Entries;
};

inline void TemplateFields(tmpl::Fields<entryView>& f) {
  f("Question", &entryView::Question)("Answer", &entryView::Answer)("Search", &entryView::Search);
}
inline void TemplateFields(tmpl::Fields<categoryView>& f) {
  f("Name", &categoryView::Name)("Entries", &categoryView::Entries);
}

std::string str(const BundleJson& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Integers only: 3 gives 3, while 1.5, "3" or a missing key gives 0.
int64_t num(const BundleJson& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// The bundle's display model; none when it is not one with entries.
std::optional<tmpl::Map> bundleView(std::string_view text) {
  // Parsing without exceptions: broken JSON comes back as a discarded value, which fails the
  // is_object() test below.
  BundleJson b = BundleJson::parse(text, nullptr, false);
  // contains() goes first because operator[] on a mutable object would insert a null for a missing
  // key.
  if (!b.is_object() || !b.contains("faq_entries") || !b["faq_entries"].is_array() || b["faq_entries"].empty()) {
    return std::nullopt;
  }
  std::map<std::string, std::pair<std::string, int64_t>> declared;
  if (b.contains("categories") && b["categories"].is_array()) {
    for (const BundleJson& c : b["categories"]) {
      if (c.is_object()) declared[str(c, "id")] = {str(c, "name"), num(c, "sort_order")};
    }
  }
  // Keyed by category id, so the walk below meets the categories in id order; that order settles
  // ties in the final sort.
  std::map<std::string, categoryView> cats;
  std::string last;
  for (const BundleJson& e : b["faq_entries"]) {
    if (!e.is_object()) continue;
    entryView v{str(e, "question"), str(e, "answer"), "", num(e, "sort_order")};
    v.Search = v.Question + " " + v.Answer;
    if (e.contains("keywords") && e["keywords"].is_array()) {
      for (const BundleJson& k : e["keywords"]) {
        if (k.is_string()) v.Search += " " + k.get<std::string>();
      }
    }
    v.Search = ToLowerASCII(v.Search);
    // Compared as text: the greatest string wins, which is the latest date only when dates are
    // written year first with fixed widths.
    last = std::max(last, str(e, "last_updated"));
    cats[str(e, "category")].Entries.push_back(std::move(v));
  }
  std::vector<categoryView> out;
  for (auto& [id, c] : cats) {
    auto d = declared.find(id);
    // A category that is undeclared or has an empty name shows its id; an undeclared one also
    // sorts as 0, ahead of those declared with a positive order.
    c.Name = d != declared.end() && !d->second.first.empty() ? d->second.first : id;
    c.Sort = d != declared.end() ? d->second.second : 0;
    // Stable, so entries with equal sort orders stay as the bundle lists them: orders 2, 0, 0
    // become 0, 0, 2 with the two zeros unswapped.
    std::stable_sort(c.Entries.begin(), c.Entries.end(), [](auto& a, auto& z) { return a.Sort < z.Sort; });
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& z) { return a.Sort < z.Sort; });
  bool rtl = b.contains("rtl") && b["rtl"].is_boolean() && b["rtl"].get<bool>();
  return tmpl::Map{{"RTL", tmpl::Value(rtl)},
                   {"Categories", tmpl::Value(std::move(out))},
                   {"Version", tmpl::Value(str(b, "version"))},
                   {"LastUpdated", tmpl::Value(last)}};
}

// The bundle for the locale, and whether it is another language's.
std::optional<tmpl::Map> loadContentBundle(const fs::path& dir, std::string_view locale, bool& fallback) {
  std::vector<std::string> tags;
  std::error_code ec;
  // With an error code a missing folder gives no entries instead of throwing, so tags stays empty
  // and the caller tries index.html.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (!e.is_directory(ec) && name.size() > 5 && name.ends_with(".json")) tags.push_back(name.substr(0, name.size() - 5));
  }
  if (tags.empty()) return std::nullopt;
  // Directory order is unspecified; sorting makes the choice among several matches, and the last
  // resort tags.front(), repeatable.
  std::sort(tags.begin(), tags.end());
  std::string want = ToLowerASCII(locale);
  auto pick = [&](auto test) -> const std::string* {
    for (const auto& t : tags) {
      if (test(ToLowerASCII(t))) return &t;
    }
    return nullptr;
  };
  // From nearest to farthest: the same tag, then a regional form of the wanted one, then one of
  // the same base language. Wanted "pt" with files pt-BR and pt-PT misses the first test and takes
  // pt-BR in the second, as it sorts first.
  const std::string* chosen = pick([&](const std::string& t) { return t == want; });
  if (!chosen) chosen = pick([&](const std::string& t) { return t.starts_with(want + "-"); });
  if (!chosen) chosen = pick([&](const std::string& t) { return l10n::baseLang(t) == l10n::baseLang(want); });
  fallback = !chosen;
  if (!chosen) {
    auto us = std::find(tags.begin(), tags.end(), "en-US");
    chosen = us != tags.end() ? &*us : &tags.front();
  }
  fs::path file = dir / (*chosen + ".json");
  auto text = ReadFile(file.string());
  if (!text) return std::nullopt;
  // A bundle that fails its digest is dropped without trying another language; renderPluginPage
  // then goes on to index.html or the placeholder.
  if (!checksumValid(*text)) {
    logging::L().Warnf("plugin content: {} failed checksum_sha256 verification (on-disk corruption?), refusing to render",
                       file.string());
    return std::nullopt;
  }
  return bundleView(*text);
}

// Builds the document of the frame. body goes in unescaped, as it is the plug-in's own markup,
// whereas locale, theme and versions are escaped because they land in attributes.
std::string frameDocument(std::string_view locale, const std::string& theme, std::string_view body) {
  std::string theme_link;
  if (!theme.empty() && theme != "default") {
    std::string path = "public/themes/" + theme + ".css";
    theme_link = fmt::format("<link rel=\"stylesheet\" href=\"/themes/{}.css?v={}\">", EscapeHTML(theme),
                             EscapeHTML(render::AssetVersion(path)));
  }
  // Doubled braces are literal ones to fmt. The html element takes its direction from the locale,
  // the body from its own text.
  return fmt::format(
      "<!DOCTYPE html><html lang=\"{}\" dir=\"{}\" style=\"--ui-scale:{}\"><head><meta charset=\"utf-8\">"
      "<link rel=\"stylesheet\" href=\"/public/app.css?v={}\"><link rel=\"stylesheet\" "
      "href=\"/plugin-fonts/bundle-fonts.css\">{}<style>body.plugin-frame-body{{display:block;min-height:0;"
      "padding:.8rem .9rem;margin:0;background:transparent;user-select:text}}</style></head>"
      "<body class=\"plugin-frame-body\" dir=\"auto\">{}</body></html>",
      EscapeHTML(locale), l10n::IsRTL(locale) ? "rtl" : "ltr", EscapeHTML(render::UIScaleCSS()),
      EscapeHTML(render::AssetVersion("public/app.css")), theme_link, body);
}

}  // namespace

// The digest is taken over the text with its own 64 digits replaced by zeros, so whoever writes a
// bundle must hash it in that form. Text without a digest field passes.
bool checksumValid(std::string_view text) {
  static const std::regex digest("(\"checksum_sha256\":\\s*\")([0-9a-fA-F]{64})(\")", std::regex::icase);
  std::string s(text);
  auto first = std::sregex_iterator(s.begin(), s.end(), digest);
  if (first == std::sregex_iterator()) return true;
  // With two digest fields it is unclear which one to blank, so the text is refused.
  if (std::next(first) != std::sregex_iterator()) return false;
  const std::smatch& m = *first;
  // Copied out before the replace: m points into s and would read zeros afterwards. Lowered
  // because it is compared with the output of SHA256Hex.
  std::string stored = ToLowerASCII(m[2].str());
  s.replace(static_cast<size_t>(m.position(2)), 64, std::string(64, '0'));
  return SHA256Hex(s) == stored;
}

void renderPluginPage(http::ResponseWriter& w, http::Request& r, const Deps& deps, const pluginreg::PageEntryRow& entry) {
  fs::path dir = fs::path(paths::Plugins()) / entry.PluginID / entry.PluginVersion / "content";
  std::string locale = l10n::ResolveLocale(w, r);
  tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, entry.Label).str())},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"menuItems", menuItemsValue(deps)}};
  bool fallback = false;
  if (auto bundle = loadContentBundle(dir, locale, fallback)) {
    (*bundle)["FallbackNotice"] = tmpl::Value(fallback);
    data["bundle"] = tmpl::Value(std::move(*bundle));
    return renderShellPage(w, r, "ui/pages/plugin_content.html", tmpl::Value(std::move(data)));
  }
  // The two branches set different keys: pluginFrameDoc when the plug-in has an index.html,
  // otherwise pluginName, as in "Stock v2".
  if (auto html = ReadFile((dir / "index.html").string())) {
    data["pluginFrameDoc"] = tmpl::Value(frameDocument(locale, deps.ResolvedTheme(r), *html));
  } else {
    data["pluginName"] = tmpl::Value(entry.PluginName + " v" + entry.PluginVersion);
  }
  renderShellPage(w, r, "ui/pages/plugin_embed.html", tmpl::Value(std::move(data)));
}

}  // namespace cv::pages::pluginscreens
