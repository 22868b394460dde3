#pragma once
// The message catalogue: every text of the user interface by dotted key
// ("common.error.server") and locale, in five layers per locale (the shop's own
// overrides, fresh first-party plug-in texts, the built-in base catalogues,
// stale first-party plug-in texts, other plug-ins' texts). One per process,
// shared by every request handler: look-ups take a shared lock; replacing a
// layer swaps a whole table under the exclusive lock, so a reader always sees
// one consistent set of layers.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/msgfmt/value.h"

namespace cv::config {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Key -> text.
using Texts = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;
// Locale -> key -> text.
using LocaleTexts = std::unordered_map<std::string, Texts, StringHash, std::equal_to<>>;

// Plug-in texts as the plug-in manager hands them over: first-party language
// packs built after this program (fresh) or not (stale), and every other
// plug-in's texts.
struct PluginLocales {
  LocaleTexts FirstPartyFresh;
  LocaleTexts FirstPartyStale;
  LocaleTexts ThirdParty;
};

// One row of the translations editor.
struct TranslationEntry {
  std::string Key;
  std::string Value;      // the text for the asked locale, empty when none
  std::string Source;     // "shop", "plugin", "base", or empty when none
  std::string Reference;  // the text in the fallback locale, else English
};

// A text out of the catalogue. It shares ownership of the table it came from,
// so it stays valid after that layer is replaced; taking one allocates nothing.
class Text {
 public:
  Text() = default;

  std::string_view view() const { return view_; }
  operator std::string_view() const { return view_; }
  std::string str() const { return std::string(view_); }
  bool empty() const { return view_.empty(); }

  friend bool operator==(const Text& a, std::string_view b) { return a.view_ == b; }

 private:
  friend class I18n;
  Text(std::string_view view, std::shared_ptr<const void> owner) : view_(view), owner_(std::move(owner)) {}
  // A text of its own (the key itself when no layer holds it).
  static Text Owned(std::string_view s);

  std::string_view view_;
  std::shared_ptr<const void> owner_;
};

// A read-only folder of catalogue files.
class FS {
 public:
  struct Entry {
    std::string name;
    bool dir = false;
  };
  virtual ~FS() = default;
  // The top-level entries.
  virtual Result<std::vector<Entry>> ReadDir() const = 0;
  virtual Result<std::string> ReadFile(std::string_view name) const = 0;
  // The file's bytes when they stay where they are, unchanged, for as long as
  // the process runs (the program's own embedded files); nothing otherwise.
  virtual std::optional<std::string_view> Mapped(std::string_view) const { return std::nullopt; }
};

// The folder of the program's embedded file tree ("locales").
std::unique_ptr<FS> EmbeddedFS(std::string_view folder);

// Whether two texts carry the same printf placeholders, in any order ("%%"
// does not count). A translation must keep the placeholders of its English text.
bool SamePlaceholders(std::string_view a, std::string_view b);

// One locale's built-in texts: decoded when the catalogue was made, or left
// as the program's own bytes and decoded on their first look-up.
class BaseLocale;
using BaseLocales = std::unordered_map<std::string, std::shared_ptr<const BaseLocale>, StringHash, std::equal_to<>>;

class I18n {
 public:
  using NumberFunc = std::function<std::string(std::string_view)>;

  // The key as a text of its own, for callers that answer a missing text with its key.
  static Text KeyText(std::string_view key) { return Text::Owned(key); }

  // The text of key for locale, tried in the locale, its base language, the
  // fallback locale, its base language and "en"; the key itself when no layer
  // holds it.
  Text T(std::string_view locale, std::string_view key) const;
  // The text in the locale or its base language only.
  std::optional<Text> Lookup(std::string_view locale, std::string_view key) const;
  // T, then the text as a message pattern filled with args (plural rules of
  // the locale the text was found in). A text that does not format falls back
  // to the English text formatted in English, then to the unformatted text.
  std::string TM(std::string_view locale, std::string_view key, const msgfmt::Args& args,
                 const NumberFunc& number = {}) const;
  // T, then the text's printf placeholders filled by the checked formatter. A
  // text whose placeholders differ from the English text's, or that does not
  // fit the arguments, falls back to the English text, then to the key.
  std::string Tf(std::string_view locale, std::string_view key, std::span<const msgfmt::Value> args) const;

  bool Has(std::string_view key) const;
  std::vector<TranslationEntry> Entries(std::string_view locale) const;
  // The locales with at least one base or plug-in text, sorted.
  std::vector<std::string> Available() const;
  uint64_t Generation() const;
  // How many times any catalogue of the process replaced a layer: a text kept
  // from an earlier look-up may be stale once this moved.
  static uint64_t Changes();

  // Replaces the shop layer; the table is taken over as it is.
  void SetShopOverrides(LocaleTexts overrides);
  // Replaces the three plug-in layers, dropping (and logging) every text whose
  // placeholders differ from its English reference.
  void SetPluginLocales(const PluginLocales& locales);
  // SetPluginLocales with third-party texts only.
  void SetOverlays(LocaleTexts overlays);

  const std::string& fallback() const { return fallback_; }

  // A new catalogue with this one's base texts (shared, not copied) and no
  // shop or plug-in layers: a second start from the same files without
  // reading them again.
  std::shared_ptr<I18n> WithBaseTexts() const;

  // Decodes the base texts of locale and its base language now, where they
  // were left to their first look-up (see NewI18nFS).
  void Prepare(std::string_view locale) const;

 private:
  friend Result<std::shared_ptr<I18n>> NewI18nFS(const FS& fs, std::string_view fallback);
  struct Hit {
    const std::string* text;
    std::shared_ptr<const void> layer;
    const char* source;
    size_t candidate;
  };

  explicit I18n(std::string fallback);
  // The first layer of the first candidate that holds key. Caller holds mu_.
  std::optional<Hit> Resolve(std::span<const std::string_view> candidates, std::string_view key) const;
  size_t Candidates(std::string_view locale, std::string_view (&out)[5]) const;

  // The base texts of locale; null when the catalogue has none.
  const Texts* BaseTable(std::string_view locale) const;

  mutable std::shared_mutex mu_;
  std::shared_ptr<const BaseLocales> messages_;
  std::shared_ptr<const LocaleTexts> fresh_;
  std::shared_ptr<const LocaleTexts> stale_;
  std::shared_ptr<const LocaleTexts> overlays_;
  std::shared_ptr<const LocaleTexts> shop_;
  const std::string fallback_;
  uint64_t gen_ = 0;
};

// Loads every "<locale>.json" file at the top of fs as the base texts of that
// locale. Read errors come back as they are; a file that is not a JSON object
// of texts fails with "i18n <file>: <why>". A file the FS keeps mapped, of a
// locale other than fallback and English, is decoded on its first look-up
// instead (or by Prepare): a till keeps the texts of the languages it is used
// in, not of every language it ships. Such a file that does not decode is
// logged then and its locale answers from the fallback languages.
Result<std::shared_ptr<I18n>> NewI18nFS(const FS& fs, std::string_view fallback);

}  // namespace cv::config

template <>
struct fmt::formatter<cv::config::Text> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const cv::config::Text& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(t.view(), ctx);
  }
};
