/*
 * Turns a failed start into one HTML page in the user's language. The language comes out of locale
 * strings: each is cut down to its bare code, and availableShellLang swaps a code without a
 * catalogue for English. loadShellTranslator then reads that language's table and the English one
 * through a Catalogues function, so tests can supply their own files. startupFailurePage asks the
 * translator for each text and fills the template, falling back to a bare title when the template
 * cannot be rendered.
 */
#include "desktop/startup_failure.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "internal/assets/assets.h"
#include "internal/base/text.h"
#include "platform/template/template.h"

namespace cv::desktop {

namespace {

// The code becomes part of a catalogue file name, so dots, slashes, digits and capitals are
// refused: "../en" fails at its first character, and a nine-letter code fails on length.
bool shortLetterCode(std::string_view code) {
  if (code.empty() || code.size() > 8) return false;
  for (char c : code) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

// The folder path stays left to right even on a right-to-left page, and bdi keeps the reason's own
// direction from reordering the text around it. The detail paragraph is left out when Reason is
// empty.
constexpr std::string_view kPage = R"(<!DOCTYPE html>
<html lang="{{.Lang}}" dir="{{.Dir}}">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{.Title}}</title>
<style>
html, body { margin: 0; background: #f6f7f9; color: #1c2430; }
body { font: 18px/1.5 system-ui, -apple-system, "Segoe UI", "Noto Sans", "DejaVu Sans", sans-serif; text-align: start; }
main { max-width: 640px; margin: 0 auto; padding: 48px 24px; }
h1 { font-size: 28px; line-height: 1.25; margin: 0 0 16px; }
ol { padding-inline-start: 1.5em; }
html[lang="ar"] ol { list-style-type: arabic-indic; }
html[lang="fa"] ol { list-style-type: persian; }
li { margin: 4px 0; }
pre { background: #fff; border: 1px solid #c9d0da; border-radius: 6px; padding: 12px 14px; margin: 8px 0 16px;
      font: 15px/1.4 ui-monospace, "DejaVu Sans Mono", monospace; direction: ltr; text-align: left;
      white-space: pre-wrap; overflow-wrap: anywhere; word-break: break-all;
      user-select: all; -webkit-user-select: all; }
.detail { font-size: 14px; color: #5a6575; }
@media (max-width: 480px) { body { font-size: 16px; } h1 { font-size: 24px; } }
</style>
</head>
<body>
<main>
<h1>{{.Title}}</h1>
<p>{{.Body}}</p>
<ol>
<li>{{.StepRetry}}</li>
<li>{{.StepReinstall}}</li>
</ol>
<p>{{.Logs}}</p>
<pre><code>{{.DataDir}}</code></pre>
{{if .Reason}}<p class="detail">{{.Detail}}: <bdi>{{.Reason}}</bdi></p>{{end}}
</main>
</body>
</html>
)";

}  // namespace

Catalogues embeddedCatalogues() {
  return [](std::string_view file) -> std::optional<std::string> {
    auto data = assets::Read("locales/" + std::string(file));
    if (!data) return std::nullopt;
    return std::string(*data);
  };
}

std::string primarySubtag(std::string_view locale) {
  std::string v = ToLowerASCII(TrimSpace(locale));
  // "tr_TR.UTF-8" is "tr_tr.utf-8" by now and is cut at index 2 to "tr". The cut comes before the
  // test for "c", so "C.UTF-8" counts as no language too.
  size_t cut = v.find_first_of("._-@");
  if (cut != std::string::npos) v.resize(cut);
  if (v == "c" || v == "posix") return {};
  return v;
}

std::string shellLang(const std::function<std::string(std::string_view)>& env, std::string_view platform_lang) {
  for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // A variable set to "C" or blank gives an empty code and the search goes on, so LC_ALL=C does
    // not hide a language named in LANG.
    if (std::string code = primarySubtag(env(name)); !code.empty()) return code;
  }
  if (std::string code = primarySubtag(platform_lang); !code.empty()) return code;
  return "en";
}

std::string platformPreferredLang() {
  const char* v = std::getenv("LANGUAGE");
  // An unset variable is read as empty text. Blank entries are passed over, so ":fa:en" gives
  // "fa".
  for (std::string_view entry : Split(v ? v : "", ':')) {
    if (!TrimSpace(entry).empty()) return std::string(TrimSpace(entry));
  }
  return {};
}

std::string availableShellLang(const Catalogues& catalogues, std::string_view code) {
  // English needs no catalogue to be chosen, since it is also the answer when nothing else fits.
  if (code == "en") return "en";
  if (shortLetterCode(code) && catalogues(std::string(code) + ".json")) return std::string(code);
  return "en";
}

std::map<std::string, std::string, std::less<>> readLocaleJSON(const Catalogues& catalogues, std::string_view file) {
  std::map<std::string, std::string, std::less<>> out;
  auto text = catalogues(file);
  if (!text) return out;
  // Parsing without exceptions turns malformed text into a discarded value, which is not an object
  // and so gives an empty table.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return out;
  for (const auto& [key, value] : doc.items()) {
    // One value that is not a string empties the whole result, including the entries already
    // collected.
    if (!value.is_string()) return {};
    out.emplace(key, value.get<std::string>());
  }
  return out;
}

Translator loadShellTranslator(const Catalogues& catalogues, std::string_view code) {
  // Both tables are read once, here. The translator shares ownership of them, so it can be copied
  // and can outlive the catalogues function.
  auto english = std::make_shared<const std::map<std::string, std::string, std::less<>>>(
      readLocaleJSON(catalogues, "en.json"));
  auto own = std::make_shared<std::map<std::string, std::string, std::less<>>>();
  if (code != "en" && shortLetterCode(code)) *own = readLocaleJSON(catalogues, std::string(code) + ".json");
  return [english, own = std::shared_ptr<const std::map<std::string, std::string, std::less<>>>(own)](
             std::string_view key) -> std::string {
    // An empty text counts as missing in either table. For "en" the own table stays empty and the
    // English one answers.
    for (const auto* table : {own.get(), english.get()}) {
      if (auto it = table->find(key); it != table->end() && !it->second.empty()) return it->second;
    }
    return std::string(key);
  };
}

std::string startupFailurePage(const Translator& t, std::string_view lang, std::string_view log_folder,
                               std::string_view reason) {
  std::string title = t("desktop.startup_failed.title");
  tmpl::Map data;
  data["Lang"] = std::string(lang);
  // The comparison is with the bare code: "fa" gives rtl, while "fa-IR" would give ltr, so lang
  // has to be reduced beforehand.
  data["Dir"] = std::string(lang == "ar" || lang == "fa" || lang == "he" ? "rtl" : "ltr");
  data["Title"] = title;
  data["Body"] = t("desktop.startup_failed.body");
  data["StepRetry"] = t("desktop.startup_failed.step_retry");
  data["StepReinstall"] = t("desktop.startup_failed.step_reinstall");
  data["Logs"] = t("desktop.startup_failed.logs");
  data["Detail"] = t("desktop.startup_failed.detail");
  data["DataDir"] = std::string(log_folder);
  data["Reason"] = std::string(reason);
  auto set = tmpl::Set::ParseText("startup_failure", std::string(kPage));
  if (set) {
    if (auto html = set->ExecuteToString("startup_failure", tmpl::Value(std::move(data)))) return *html;
  }
  // No template does the escaping on this path, so the title is escaped by hand.
  return "<!DOCTYPE html>\n<meta charset=\"utf-8\">\n<p>" + tmpl::HTMLEscapeString(title) + "</p>\n";
}

}  // namespace cv::desktop
