/*
 * Answers text look-ups by walking a list of candidate locales and, within each, the layers of
 * tables in order of precedence. Loading fills the base tables, some at once and some left as raw
 * JSON until they are first read. Look-ups hold the shared lock while they resolve; the result
 * shares ownership of its table, so it can be used after the lock is gone. The setters build new
 * tables first and then swap pointers under the exclusive lock, rather than editing a layer in
 * place.
 */
#include "internal/config/i18n.h"

#include <atomic>

#include <re2/re2.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/assets/assets.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/logging/logger.h"
#include "internal/msgfmt/message.h"
#include "internal/msgfmt/printf.h"

namespace cv::config {

namespace {

// "de-AT" gives "de" and "pt_BR" gives "pt"; a locale without a separator, or starting with one,
// comes back unchanged. The result is a view into the argument and must not outlive it.
std::string_view BaseLanguage(std::string_view locale) {
  size_t sep = locale.find_first_of("-_");
  if (sep == std::string_view::npos || sep == 0) return locale;
  return locale.substr(0, sep);
}

const Texts* TableOf(const LocaleTexts& layer, std::string_view locale) {
  auto it = layer.find(locale);
  return it == layer.end() ? nullptr : &it->second;
}

// "%%" pairs are removed before matching, so the "%d" in "100%%d" is not taken for a placeholder:
// the text left is "100d". Sorting the matches lets two texts that use them in a different order
// compare equal, while repeated ones still count.
std::vector<std::string> PlaceholdersOf(std::string_view text) {
  std::string stripped;
  stripped.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') {
      ++i;
      continue;
    }
    stripped += text[i];
  }
  std::vector<std::string> out;
  re2::StringPiece input(stripped);
  re2::StringPiece match;
  const re2::RE2& re = PlaceholderPattern();
  size_t pos = 0;
  while (pos <= stripped.size() &&
         re.Match(input, pos, stripped.size(), re2::RE2::UNANCHORED, &match, 1)) {
    out.emplace_back(match.data(), match.size());
    // Moves on by at least one character, so that an empty match cannot hold the loop in place.
    pos = static_cast<size_t>(match.data() - stripped.data()) + std::max<size_t>(match.size(), 1);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The embedded file tree below one folder.
class EmbeddedFolder final : public FS {
 public:
  // The trailing slash keeps a sibling folder whose name merely starts with this one's out of the
  // listing.
  explicit EmbeddedFolder(std::string_view folder) : prefix_(std::string(folder) + "/") {}

  Result<std::vector<Entry>> ReadDir() const override {
    std::vector<Entry> out;
    std::set<std::string, std::less<>> dirs;
    for (const auto& f : assets::List(prefix_)) {
      std::string_view rest = f.path.substr(prefix_.size());
      if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
        // Folders are known only through the paths of the files below them, so the first file of a
        // subfolder adds its entry and the later ones add none.
        if (dirs.insert(std::string(rest.substr(0, slash))).second) {
          out.push_back(Entry{std::string(rest.substr(0, slash)), true});
        }
        continue;
      }
      out.push_back(Entry{std::string(rest), false});
    }
    return out;
  }

  Result<std::string> ReadFile(std::string_view name) const override {
    auto data = assets::Read(prefix_ + std::string(name));
    if (!data) return Fail(Errorf("open {}{}: file does not exist", prefix_, name));
    return std::string(*data);
  }

  std::optional<std::string_view> Mapped(std::string_view name) const override {
    auto data = assets::Read(prefix_ + std::string(name));
    if (!data) return std::nullopt;
    return *data;
  }

 private:
  std::string prefix_;
};

// Reads the flat object of texts straight into its table: the catalogues are
// a megabyte read at every start, and a document tree of them first cost
// twice the parse again. Bad values are noted and the parse goes on, so a
// broken document is still told as such.
class catalogueReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit catalogueReader(Texts& out) : out_(out) {}

  bool null() override { return other(); }
  bool boolean(bool) override { return other(); }
  bool number_integer(number_integer_t) override { return other(); }
  bool number_unsigned(number_unsigned_t) override { return other(); }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  bool binary(binary_t&) override { return other(); }
  bool string(string_t& s) override {
    if (depth_ != 1) return other();
    out_.insert_or_assign(std::move(key_), std::move(s));  // the last of a repeated key wins
    return true;
  }
  bool start_object(std::size_t) override {
    // Reported before the depth goes up, while key_ and depth_ still describe the place that holds
    // the nested object. For {"a":{"b":1}} the fault therefore names "a"; the number at depth 2 is
    // passed over.
    if (depth_ > 0) other();
    ++depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    other();
    ++depth_;
    return true;
  }
  bool end_object() override { return --depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool key(string_t& k) override {
    // Keys of nested objects are ignored, since key_ has to stay the outer key that a text or a
    // fault belongs to.
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // The fault of a well-formed document, if any.
  std::optional<Error> fault() const {
    if (not_object_) return Error("not a JSON object");
    if (bad_key_) return Errorf("the value of {} is not a text", Quote(*bad_key_));
    return std::nullopt;
  }

 private:
  // Notes a value that is not a text. At depth 0 the document itself is not an object; at depth 1
  // the first offending key is kept. Returning true lets the parse run on to any syntax error,
  // which DecodeCatalogue reports ahead of this fault.
  bool other() {
    if (depth_ == 0) {
      not_object_ = true;
    } else if (depth_ == 1 && !bad_key_) {
      bad_key_ = key_;
    }
    return true;
  }

  Texts& out_;
  int depth_ = 0;
  std::string key_;
  bool not_object_ = false;
  std::optional<std::string> bad_key_;
};

Result<Texts> DecodeCatalogue(std::string_view data) {
  Texts out;
  // A rough guess of one text per 64 bytes, to save rehashing while the table fills; a wrong guess
  // costs only memory or time.
  out.reserve(data.size() / 64);
  catalogueReader reader(out);
  if (!nlohmann::json::sax_parse(data, &reader)) return Fail(Error("not valid JSON"));
  if (auto e = reader.fault()) return Fail(*e);
  return out;
}

}  // namespace

// A locale's table in one of two states: decoded from the start, or raw JSON that the first Get
// turns into texts. Threads share it as const, so the state that decoding changes is mutable and
// guarded by once_ and decoded_. After decoding, the table no longer changes, and references from
// Get hold for as long as this object lives.
class BaseLocale {
 public:
  explicit BaseLocale(Texts texts) : texts_(std::move(texts)), decoded_(true) {}
  // raw stays valid for the process; name is the file's, for the log.
  BaseLocale(std::string name, std::string_view raw) : name_(std::move(name)), raw_(raw) {}

  const Texts& Get() const {
    // The acquire load is the cheap path for a table already decoded. Threads that arrive during
    // the first decoding wait in call_once until it is finished.
    if (!decoded_.load(std::memory_order_acquire)) std::call_once(once_, [this] { decode(); });
    return texts_;
  }
  bool Decoded() const { return decoded_.load(std::memory_order_acquire); }
  // Whether the locale has a text at all, without decoding it: an object
  // without a single string has no key.
  bool HasTexts() const { return Decoded() ? !texts_.empty() : raw_.find('"') != std::string_view::npos; }

 private:
  void decode() const {
    if (auto texts = DecodeCatalogue(raw_)) {
      texts_ = std::move(*texts);
    } else {
      // The table stays empty and still counts as decoded, so the fault is logged once and the
      // decoding is not tried again.
      logging::L().Errorf("i18n {}: {}", name_, texts.error());
    }
    // Must follow the write to texts_: a thread that sees true here reads the table without
    // passing through once_.
    decoded_.store(true, std::memory_order_release);
  }

  std::string name_;
  std::string_view raw_;
  mutable std::once_flag once_;
  mutable Texts texts_;
  mutable std::atomic<bool> decoded_{false};
};

Text Text::Owned(std::string_view s) {
  // The string object lives in the shared allocation, so the view stays good however the owner is
  // moved or copied, even for a short text stored inside the string itself.
  auto owned = std::make_shared<const std::string>(s);
  std::string_view view = *owned;
  return Text(view, std::move(owned));
}

std::unique_ptr<FS> EmbeddedFS(std::string_view folder) { return std::make_unique<EmbeddedFolder>(folder); }

bool SamePlaceholders(std::string_view a, std::string_view b) { return PlaceholdersOf(a) == PlaceholdersOf(b); }

// Every layer starts as an empty table, not a null pointer, because the look-ups dereference the
// layers without checking.
I18n::I18n(std::string fallback)
    : messages_(std::make_shared<BaseLocales>()),
      fresh_(std::make_shared<LocaleTexts>()),
      stale_(std::make_shared<LocaleTexts>()),
      overlays_(std::make_shared<LocaleTexts>()),
      shop_(std::make_shared<LocaleTexts>()),
      fallback_(std::move(fallback)) {}

Result<std::shared_ptr<I18n>> NewI18nFS(const FS& fs, std::string_view fallback) {
  std::shared_ptr<I18n> cat(new I18n(std::string(fallback)));
  auto entries = fs.ReadDir();
  if (!entries) return Fail(entries.error());
  struct catalogue {
    std::string name, data;
    Result<Texts> texts;
  };
  std::vector<catalogue> files;
  auto messages = std::make_shared<BaseLocales>();
  std::optional<Error> unread;
  for (const auto& e : *entries) {
    if (e.dir || !e.name.ends_with(".json")) continue;
    std::string locale = e.name.substr(0, e.name.size() - 5);
    // The fallback and English are decoded during loading, so a fault in either makes the load
    // fail; a mapped file of another locale skips that check here.
    if (locale != fallback && locale != "en") {
      if (auto raw = fs.Mapped(e.name)) {
        (*messages)[locale] = std::make_shared<const BaseLocale>(e.name, *raw);
        continue;
      }
    }
    auto data = fs.ReadFile(e.name);
    if (!data) {
      // The error is held back until the files read so far are decoded. If one of those is
      // malformed, its fault is returned instead, as if the files had been handled one by one.
      unread = data.error();
      break;
    }
    files.push_back({e.name, std::move(*data), Texts{}});
  }
  // Side by side: each catalogue is a quarter of a megabyte of JSON, and
  // decoding them was the dearest part of a start.
  {
    // Each worker writes to its own element of files, which must not grow while they run. The
    // jthreads join at the end of this block, so the results are complete before the loop below
    // reads them. The calling thread takes the first file: three files need two workers.
    std::vector<std::jthread> workers;
    for (size_t i = 1; i < files.size(); ++i) {
      workers.emplace_back([&f = files[i]] { f.texts = DecodeCatalogue(f.data); });
    }
    if (!files.empty()) files[0].texts = DecodeCatalogue(files[0].data);
  }
  for (auto& f : files) {
    if (!f.texts) return Fail(Errorw(fmt::format("i18n {}: {}", f.name, f.texts.error()), {f.texts.error()}));
    (*messages)[f.name.substr(0, f.name.size() - 5)] = std::make_shared<const BaseLocale>(std::move(*f.texts));
  }
  if (unread) return Fail(*unread);
  // A missing fallback file is not an error; the locale gets an empty table, which Available
  // leaves out.
  if (!messages->contains(fallback)) messages->emplace(std::string(fallback), std::make_shared<const BaseLocale>(Texts{}));
  cat->messages_ = std::move(messages);
  return cat;
}

// The BaseLocale objects themselves are shared, so a language decoded through one catalogue is
// decoded for the other too. The new catalogue's generation starts at zero.
std::shared_ptr<I18n> I18n::WithBaseTexts() const {
  std::shared_ptr<I18n> cat(new I18n(fallback_));
  std::shared_lock lock(mu_);
  cat->messages_ = messages_;
  return cat;
}

// The first call for a raw locale decodes it on the spot. Look-ups get here holding the shared
// lock, so a setter may have to wait for that decoding.
const Texts* I18n::BaseTable(std::string_view locale) const {
  auto it = messages_->find(locale);
  return it == messages_->end() ? nullptr : &it->second->Get();
}

void I18n::Prepare(std::string_view locale) const {
  std::shared_lock lock(mu_);
  BaseTable(locale);
  BaseTable(BaseLanguage(locale));
}

// Writes the distinct locales to out in order of preference and returns their number. "de-AT" with
// the fallback "en" gives de-AT, de, en, so 3. The views point into the argument and fallback_,
// which is const and needs no lock.
size_t I18n::Candidates(std::string_view locale, std::string_view (&out)[5]) const {
  std::string_view all[5] = {locale, BaseLanguage(locale), fallback_, BaseLanguage(fallback_), "en"};
  size_t n = 0;
  for (std::string_view c : all) {
    if (std::find(out, out + n, c) == out + n) out[n++] = c;
  }
  return n;
}

std::optional<I18n::Hit> I18n::Resolve(std::span<const std::string_view> candidates, std::string_view key) const {
  struct Layer {
    const std::shared_ptr<const LocaleTexts>* table;
    const char* source;
  };
  // Highest precedence first; the null table stands for the base texts, which BaseTable fetches.
  const Layer layers[] = {{&shop_, "shop"},    {&fresh_, "plugin"},    {nullptr, "base"},
                          {&stale_, "plugin"}, {&overlays_, "plugin"}};
  // Locales are the outer loop, so a closer locale beats a higher layer: a plug-in text for
  // "de-AT" wins over a shop text for "de". A text that is present but empty counts as found.
  for (size_t c = 0; c < candidates.size(); ++c) {
    for (const Layer& l : layers) {
      const Texts* texts = l.table ? TableOf(**l.table, candidates[c]) : BaseTable(candidates[c]);
      if (!texts) continue;
      if (auto it = texts->find(key); it != texts->end()) {
        // The owner is the whole table, or the whole map of base locales, which keeps the string
        // alive after a setter swaps the layer.
        std::shared_ptr<const void> owner = l.table ? std::shared_ptr<const void>(*l.table) : messages_;
        return Hit{&it->second, std::move(owner), l.source, c};
      }
    }
  }
  return std::nullopt;
}

Text I18n::T(std::string_view locale, std::string_view key) const {
  std::string_view cands[5];
  size_t n = Candidates(locale, cands);
  std::shared_lock lock(mu_);
  if (auto hit = Resolve(std::span(cands, n), key)) return Text(*hit->text, std::move(hit->layer));
  lock.unlock();
  return Text::Owned(key);
}

std::optional<Text> I18n::Lookup(std::string_view locale, std::string_view key) const {
  std::string_view cands[2] = {locale, BaseLanguage(locale)};
  size_t n = cands[1] == cands[0] ? 1 : 2;
  std::shared_lock lock(mu_);
  if (auto hit = Resolve(std::span(cands, n), key)) return Text(*hit->text, std::move(hit->layer));
  return std::nullopt;
}

std::string I18n::TM(std::string_view locale, std::string_view key, const msgfmt::Args& args,
                     const NumberFunc& number) const {
  std::string_view cands[5];
  size_t n = Candidates(locale, cands);
  static constexpr std::string_view kEnglish[] = {"en"};
  std::optional<Text> text, english;
  std::string matched;
  {
    // Both texts are resolved under one lock and so come from the same set of layers. Formatting
    // waits until the lock is released, as it is handed number, which is the caller's code.
    std::shared_lock lock(mu_);
    if (auto hit = Resolve(std::span(cands, n), key)) {
      text = Text(*hit->text, hit->layer);
      matched = cands[hit->candidate];
    }
    if (auto hit = Resolve(kEnglish, key)) english = Text(*hit->text, hit->layer);
  }
  // "en" is among the candidates, so without a text there is no English one to try either.
  if (!text) return std::string(key);
  msgfmt::Options opts{number};
  if (auto r = msgfmt::Format(matched, *text, args, opts)) return std::move(*r);
  if (!english) return text->str();
  if (auto r = msgfmt::Format("en", *english, args, opts)) return std::move(*r);
  return english->str();
}

std::string I18n::Tf(std::string_view locale, std::string_view key, std::span<const msgfmt::Value> args) const {
  std::string_view cands[5];
  size_t n = Candidates(locale, cands);
  static constexpr std::string_view kEnglish[] = {"en"};
  std::optional<Text> text, english;
  {
    std::shared_lock lock(mu_);
    if (auto hit = Resolve(std::span(cands, n), key)) text = Text(*hit->text, hit->layer);
    if (auto hit = Resolve(kEnglish, key)) english = Text(*hit->text, hit->layer);
  }
  // The placeholders are compared before formatting, so a translation that lacks one of them is
  // not shown with an argument missing. A key without an English text has nothing to compare with
  // and goes straight to the formatter.
  if (text && (!english || SamePlaceholders(*text, *english))) {
    if (auto r = msgfmt::Sprintf(*text, args)) return std::move(*r);
  }
  if (english) {
    if (auto r = msgfmt::Sprintf(*english, args)) return std::move(*r);
  }
  return std::string(key);
}

// Looks through every locale, not just those a look-up would try, so true does not promise that T
// finds a text for a given locale.
bool I18n::Has(std::string_view key) const {
  std::shared_lock lock(mu_);
  for (const auto* layer : {&shop_, &fresh_, &stale_, &overlays_}) {
    for (const auto& [locale, texts] : **layer) {
      if (texts.contains(key)) return true;
    }
  }
  // The decoded languages first: a key of the program is in English, so the
  // others are decoded only for a key that no decoded language holds.
  for (bool decoded : {true, false}) {
    for (const auto& [locale, base] : *messages_) {
      if (base->Decoded() == decoded && base->Get().contains(key)) return true;
    }
  }
  return false;
}

std::vector<TranslationEntry> I18n::Entries(std::string_view locale) const {
  // Duplicates in here do no harm, as the keys are gathered in a set. With the fallback "fr", a
  // key that exists only in English still gets a row for "de", with empty Value and Source and the
  // English text as Reference.
  std::string_view scope[5] = {fallback_, BaseLanguage(fallback_), locale, BaseLanguage(locale), "en"};
  std::string_view own[2] = {locale, BaseLanguage(locale)};
  std::string_view reference[2] = {fallback_, BaseLanguage(fallback_)};
  static constexpr std::string_view kEnglish[] = {"en"};
  std::vector<TranslationEntry> out;
  std::shared_lock lock(mu_);
  // The keys are views into the tables, so the lock must be held until the rows are built. The
  // set's order also sorts the rows by key.
  std::set<std::string_view> keys;
  for (const auto* layer : {&shop_, &fresh_, static_cast<const std::shared_ptr<const LocaleTexts>*>(nullptr), &stale_,
                            &overlays_}) {
    for (std::string_view loc : scope) {
      if (const Texts* texts = layer ? TableOf(**layer, loc) : BaseTable(loc)) {
        for (const auto& [key, text] : *texts) keys.insert(key);
      }
    }
  }
  out.reserve(keys.size());
  for (std::string_view key : keys) {
    TranslationEntry e;
    e.Key = std::string(key);
    if (auto hit = Resolve(own, key)) {
      e.Value = *hit->text;
      e.Source = hit->source;
    }
    auto ref = Resolve(reference, key);
    // An empty fallback text is of no use as a reference, so it gives way to the English one.
    if (!ref || ref->text->empty()) ref = Resolve(kEnglish, key);
    if (ref) e.Reference = *ref->text;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> I18n::Available() const {
  std::set<std::string, std::less<>> locales;
  std::shared_lock lock(mu_);
  for (const auto& [locale, base] : *messages_) {
    // HasTexts keeps the listing from decoding languages nobody has asked for.
    if (base->HasTexts()) locales.insert(locale);
  }
  for (const auto* layer : {&fresh_, &stale_, &overlays_}) {
    for (const auto& [locale, texts] : **layer) {
      if (!texts.empty()) locales.insert(locale);
    }
  }
  return {locales.begin(), locales.end()};
}

namespace {
// Shared by all catalogues, whose setters hold different mutexes, so it has to be atomic; gen_
// belongs to one catalogue and is guarded by its mu_.
std::atomic<uint64_t> g_catalogue_changes{0};
}  // namespace

uint64_t I18n::Changes() { return g_catalogue_changes.load(); }

uint64_t I18n::Generation() const {
  std::shared_lock lock(mu_);
  return gen_;
}

void I18n::SetShopOverrides(LocaleTexts overrides) {
  auto table = std::make_shared<const LocaleTexts>(std::move(overrides));
  std::unique_lock lock(mu_);
  shop_ = std::move(table);
  ++gen_;
  // Counted after the swap and under the lock, so whoever sees the new number and looks up again
  // gets the new table.
  ++g_catalogue_changes;
}

void I18n::SetPluginLocales(const PluginLocales& in) {
  // Copying the pointer under a short lock lets the checks below run without holding up readers,
  // and keeps the table behind base_en alive meanwhile.
  std::shared_ptr<const BaseLocales> messages;
  {
    std::shared_lock lock(mu_);
    messages = messages_;
  }
  const Texts* base_en = nullptr;
  if (auto it = messages->find("en"); it != messages->end()) base_en = &it->second->Get();
  // The plug-ins' own English texts are the reference for keys the base lacks;
  // a fresh first-party text beats a stale one, which beats a third-party one.
  Texts plugin_en;
  for (const LocaleTexts* layer : {&in.ThirdParty, &in.FirstPartyStale, &in.FirstPartyFresh}) {
    if (const Texts* en = TableOf(*layer, "en")) {
      for (const auto& [key, text] : *en) plugin_en[key] = text;
    }
  }
  auto admit = [&](const LocaleTexts& layer) {
    auto out = std::make_shared<LocaleTexts>();
    for (const auto& [locale, texts] : layer) {
      Texts& kept = (*out)[locale];
      for (const auto& [key, text] : texts) {
        const std::string* ref = nullptr;
        if (base_en) {
          if (auto it = base_en->find(key); it != base_en->end()) ref = &it->second;
        }
        // A text whose key has no English anywhere is let in unchecked. Where the base has the
        // key, its English is the measure even for a plug-in's own English text.
        if (!ref) {
          if (auto it = plugin_en.find(key); it != plugin_en.end()) ref = &it->second;
        }
        if (ref && !SamePlaceholders(text, *ref)) {
          logging::L().Infof("i18n: dropped plugin string {} for {}: its placeholders differ from English", Quote(key),
                             Quote(locale));
          continue;
        }
        kept.emplace(key, text);
      }
    }
    return out;
  };
  auto fresh = admit(in.FirstPartyFresh);
  auto stale = admit(in.FirstPartyStale);
  auto overlays = admit(in.ThirdParty);
  // All three layers change under one lock, so no look-up can mix new fresh texts with old stale
  // ones.
  std::unique_lock lock(mu_);
  fresh_ = std::move(fresh);
  stale_ = std::move(stale);
  overlays_ = std::move(overlays);
  ++gen_;
  ++g_catalogue_changes;
}

// The empty first-party tables passed along replace the present ones, so this also clears the
// fresh and stale layers.
void I18n::SetOverlays(LocaleTexts overlays) { SetPluginLocales(PluginLocales{{}, {}, std::move(overlays)}); }

}  // namespace cv::config
