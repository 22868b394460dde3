#pragma once
// Translators' notes on the built-in message keys and the areas the keys are
// translated in. An area groups the keys of several namespaces (the part of a
// key before its first "."); a key's own note may place it elsewhere. Both
// files are built into the program ("locales/meta/"); the catalogue is read
// once per process and shared read-only.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace cv::i18nmeta {

// One key's note for translators.
struct Key {
  std::string Description;
  std::vector<std::string> Placeholders;  // one description per placeholder, in order
  int64_t MaxLength = 0;                  // characters; 0 for no limit
  std::string Area;                       // overrides the namespace's area when it names a known one
  std::string Review;                     // "standard" or "legal"
};

class Catalog {
 public:
  // The key's area: its note's known area, else its namespace's, else the default.
  std::string AreaFor(std::string_view key) const;
  // The key's note, or null.
  const Key* Find(std::string_view key) const;

  std::map<std::string, Key, std::less<>> keys;
  std::map<std::string, std::string, std::less<>> nsArea;
  std::set<std::string, std::less<>> areas;
  std::string defaultArea;
};

// The built-in catalogue, read and parsed at the first call; the outcome,
// error included, is kept for the life of the process.
Result<std::shared_ptr<const Catalog>> Builtin();

// Reads "en.meta.json" (key -> note) and "areas.json" ("default_area" and
// "areas": area -> {"namespaces": [...]}, where a namespace listed twice
// belongs to the first area).
Result<Catalog> parse(std::string_view meta, std::string_view areas);

// The locale in the translation service's form: pt-br -> pt_BR,
// zh-hant -> zh_Hant; "en" when nothing is left.
std::string WeblateLanguage(std::string_view locale);

// The link that opens exactly this key of the area in the locale.
std::string WeblateURL(std::string_view area, std::string_view locale, std::string_view key);

}  // namespace cv::i18nmeta
