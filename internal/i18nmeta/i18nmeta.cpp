/*
 * Turns two JSON texts into a catalogue that tells which translation area a message key belongs
 * to, and builds links into the translation service. Builtin reads both texts from the assets and
 * hands them to parse, which fills the maps of a Catalog; after that the catalogue is only read,
 * through Find and AreaFor. Bad JSON throws inside parse and leaves it as an Error naming the file
 * at fault. WeblateURL does not consult the catalogue: the caller passes the area, for instance
 * one from AreaFor.
 */
#include "internal/i18nmeta/i18nmeta.h"

#include <cctype>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/assets/assets.h"
#include "platform/http/values.h"

namespace cv::i18nmeta {

namespace {

// The translation service the shop's texts are translated in, and its project.
constexpr std::string_view kServiceBase = "https://translate.corvane.com";
constexpr std::string_view kProject = "corvane";

// A field that is absent or null keeps its default, while one of the wrong type throws. The
// exception is caught in parse, so this must be called inside its try block.
Key decodeKey(const nlohmann::json& v) {
  if (!v.is_object()) throw nlohmann::json::type_error::create(302, "a key's note must be an object", &v);
  Key k;
  if (auto it = v.find("description"); it != v.end() && !it->is_null()) k.Description = it->get<std::string>();
  if (auto it = v.find("placeholders"); it != v.end() && !it->is_null()) {
    k.Placeholders = it->get<std::vector<std::string>>();
  }
  if (auto it = v.find("max_length"); it != v.end() && !it->is_null()) {
    // Checked by hand because the JSON library converts between number types without complaint:
    // 12.5 would be read as 12.
    if (!it->is_number_integer()) {
      throw nlohmann::json::type_error::create(302, "max_length must be a whole number", &*it);
    }
    k.MaxLength = it->get<int64_t>();
  }
  if (auto it = v.find("area"); it != v.end() && !it->is_null()) k.Area = it->get<std::string>();
  if (auto it = v.find("review"); it != v.end() && !it->is_null()) k.Review = it->get<std::string>();
  return k;
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

const Key* Catalog::Find(std::string_view key) const {
  auto it = keys.find(key);
  return it == keys.end() ? nullptr : &it->second;
}

std::string Catalog::AreaFor(std::string_view key) const {
  // A note naming an area that is not in the catalogue is passed over, and the key falls back to
  // its namespace.
  if (const Key* k = Find(key); k && !k->Area.empty() && areas.contains(k->Area)) return k->Area;
  // "sales.total" gives "sales". A key without a dot is its own namespace, since find returns npos
  // and substr then takes the whole text.
  std::string_view ns = key.substr(0, key.find('.'));
  if (auto it = nsArea.find(ns); it != nsArea.end()) return it->second;
  return defaultArea;
}

Result<Catalog> parse(std::string_view meta, std::string_view areas) {
  Catalog c;
  try {
    auto doc = nlohmann::json::parse(meta);
    if (!doc.is_object()) return Fail(Error("en.meta.json: not an object of key notes"));
    for (auto& [name, v] : doc.items()) c.keys.emplace(name, decodeKey(v));
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(std::string("en.meta.json: ") + e.what()));
  }
  // Keeps the order of the file, which the plain json type would not: it sorts by name, so a
  // namespace listed under "sales" and then "admin" would go to "admin". Declared outside the try
  // block because the areas are read from it further down.
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(areas);
    if (!doc.is_object()) return Fail(Error("areas.json: not an object"));
    if (auto it = doc.find("default_area"); it != doc.end() && !it->is_null()) c.defaultArea = it->get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(std::string("areas.json: ") + e.what()));
  }
  if (c.defaultArea.empty()) c.defaultArea = "common";
  // The default counts as a known area even if the list lacks it, so a key's note may name it.
  c.areas.insert(c.defaultArea);
  auto list = doc.find("areas");
  if (list == doc.end() || !list->is_object()) return Fail(Error("areas.json areas: not an object of areas"));
  // In file order: a namespace listed twice belongs to the first area.
  for (auto& [area, v] : list->items()) {
    std::vector<std::string> namespaces;
    try {
      if (!v.is_object()) throw nlohmann::json::type_error::create(302, "an area must be an object", &v);
      if (auto it = v.find("namespaces"); it != v.end() && !it->is_null()) {
        namespaces = it->get<std::vector<std::string>>();
      }
    } catch (const nlohmann::json::exception& e) {
      return Fail(Error("areas.json area \"" + area + "\": " + e.what()));
    }
    // An area with no namespaces is still recorded, so keys can be placed in it through their
    // notes.
    c.areas.insert(area);
    // emplace leaves an existing entry alone, which is what makes the first area win.
    for (auto& ns : namespaces) c.nsArea.emplace(std::move(ns), area);
  }
  return c;
}

Result<std::shared_ptr<const Catalog>> Builtin() {
  static std::once_flag once;
  // Allocated once and never deleted, so the result stays valid even while other static objects
  // are destroyed at exit. Callers get a copy of the Result, which shares the one catalogue.
  static Result<std::shared_ptr<const Catalog>>* built = nullptr;
  std::call_once(once, [] {
    auto meta = assets::Read("locales/meta/en.meta.json");
    auto areas = assets::Read("locales/meta/areas.json");
    // A missing asset is stored as the outcome like any other error, so later calls return it
    // without reading again.
    if (!meta || !areas) {
      built = new Result<std::shared_ptr<const Catalog>>(
          Fail(Error(!meta ? "en.meta.json: not built into the program" : "areas.json: not built into the program")));
      return;
    }
    auto c = parse(*meta, *areas);
    built = c ? new Result<std::shared_ptr<const Catalog>>(std::make_shared<const Catalog>(std::move(*c)))
              : new Result<std::shared_ptr<const Catalog>>(Fail(c.error()));
  });
  return *built;
}

std::string WeblateLanguage(std::string_view locale) {
  std::vector<std::string> parts;
  std::string cur;
  for (char ch : locale) {
    if (ch == '-' || ch == '_') {
      // Empty parts are dropped, so doubled, leading or trailing separators do no harm: "pt--br"
      // gives the same two parts as "pt-br".
      if (!cur.empty()) parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  if (parts.empty()) return "en";
  std::string out = lower(parts[0]);
  for (size_t i = 1; i < parts.size(); ++i) {
    out += '_';
    // Four characters after the language are taken as a script and get one capital; other parts
    // are upper-cased whole. So "zh-hant-tw" becomes "zh_Hant_TW", and the digits of "es-419" stay
    // as they are.
    if (parts[i].size() == 4) {
      std::string script = lower(parts[i]);
      script[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(script[0])));
      out += script;
    } else {
      out += upper(parts[i]);
    }
  }
  return out;
}

std::string WeblateURL(std::string_view area, std::string_view locale, std::string_view key) {
  // The key goes into a quoted search term, so quotes and backslashes in it get a backslash first;
  // otherwise a quote would end the term early. The URL escaping has to come after that, over the
  // finished term.
  std::string quoted = "key:=\"";
  for (char ch : key) {
    if (ch == '\\' || ch == '"') quoted += '\\';
    quoted += ch;
  }
  quoted += '"';
  // Each path part is escaped on its own, before the slashes between them are added, so those
  // slashes stay separators.
  return std::string(kServiceBase) + "/translate/" + http::PathEscape(kProject) + "/" + http::PathEscape(area) + "/" +
         http::PathEscape(WeblateLanguage(locale)) + "/?q=" + http::QueryEscape(quoted);
}

}  // namespace cv::i18nmeta
