/*
 * Turns Markdown release notes into a Library that answers which notes to show for a language and
 * a range of versions. Load collects the files from an asset tree and LoadBundle from a JSON
 * document; both hand them to Library::build, which parses and checks each one and fails as a
 * whole on the first fault. Lookups bring versions to one spelling with Tag, then search the notes
 * by locale; Recent and Incoming walk the English versions from newest to oldest and fetch each
 * note through Get. The pending notice is separate process-wide state that no Library touches.
 */
#include "internal/releasenotes/releasenotes.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/assets/tree.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/logging/logger.h"
#include "internal/markdown/markdown.h"

namespace cv::releasenotes {

namespace {

constexpr std::string_view kEnglish = "en";
// Checked after the JSON is parsed but before a single note is rendered.
constexpr size_t kMaxBundleEntries = 5000;
constexpr int kBundleFormat = 1;

// Accepts exactly three dot-separated decimal numbers, so "0.36.3" gives {0, 36, 3}, while "0.36"
// and "0.36.3-rc1" give nothing.
std::optional<std::array<int64_t, 3>> ParseSemver(std::string_view v) {
  auto parts = Split(v, '.');
  if (parts.size() != 3) return std::nullopt;
  std::array<int64_t, 3> out{};
  for (size_t i = 0; i < 3; ++i) {
    std::string_view p = parts[i];
    // A lone "0" is fine but "036" is not. Each version thus has one spelling, which matters
    // because the text serves as a map key.
    if (p.empty() || (p.size() > 1 && p[0] == '0')) return std::nullopt;
    for (char c : p) {
      // from_chars would take a minus sign for a signed type, so digits are checked first.
      if (!IsDigit(c)) return std::nullopt;
    }
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), out[i]);
    // A number too large for int64_t ends here as an error instead of wrapping.
    if (ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
  }
  return out;
}

// Compares number by number, so 0.35.3 sorts before 0.35.10; as text it would be the other way
// round.
bool SemverLess(const std::array<int64_t, 3>& a, const std::array<int64_t, 3>& b) { return a < b; }

std::optional<std::array<int64_t, 3>> SemverOf(std::string_view tag) {
  if (tag.starts_with('v')) tag.remove_prefix(1);
  return ParseSemver(tag);
}

std::optional<Time> ParseDate(std::string_view s) {
  // The full qualification is needed: a plain ParseDate would find this function itself.
  auto ymd = ::cv::ParseDate(s);
  if (!ymd) return std::nullopt;
  return Time(std::chrono::sys_days(*ymd));
}

std::string NormalizeNewlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a CR directly before an LF is dropped; a lone CR stays in the text. ParseNote relies on
    // this to find its fences by "\n---\n" in files with Windows line ends.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

Result<Note> ParseNote(std::string_view raw) {
  std::string text = NormalizeNewlines(raw);
  if (!text.starts_with("---\n")) return Fail(Error("missing front-matter (--- version/date ---)"));
  // The search starts at the newline that ends the opening fence, so "---\n---\n" counts as closed
  // with empty front matter and fails later on its version. For "---\nversion: v1.0.0\n---\nb",
  // close is 19, the front matter is the 15 characters from 4, and the body starts at 24. The
  // closing fence needs its own newline.
  size_t close = text.find("\n---\n", 3);
  if (close == std::string::npos) return Fail(Error("unterminated front-matter"));
  std::string_view front = std::string_view(text).substr(4, close > 4 ? close - 4 : 0);
  std::string version, date;
  for (std::string_view line : Split(front, '\n')) {
    size_t colon = line.find(':');
    // Lines without a colon and unknown keys are ignored; when a key is repeated, the last one
    // wins.
    if (colon == std::string_view::npos) continue;
    std::string_view key = TrimSpace(line.substr(0, colon));
    std::string_view value = TrimSpace(line.substr(colon + 1));
    if (key == "version") version = std::string(value);
    if (key == "date") date = std::string(value);
  }
  Note n;
  // Unlike Tag, the front matter must write the leading "v".
  auto semver = version.starts_with('v') ? ParseSemver(std::string_view(version).substr(1)) : std::nullopt;
  if (!semver) return Fail(Errorf("front-matter version {} must be v<MAJOR>.<MINOR>.<PATCH>", Quote(version)));
  auto day = ParseDate(date);
  if (!day) return Fail(Errorf("front-matter date {} must be YYYY-MM-DD", Quote(date)));
  std::string_view body = TrimSpace(std::string_view(text).substr(close + 5));
  if (body.empty()) return Fail(Error("empty note"));
  auto html = markdown::ToHTML(body, {.heading_shift = 3});
  if (!html) return Fail(Wrap(html.error(), "render"));
  n.Version = std::move(version);
  n.Date = *day;
  n.semver = *semver;
  // body is a view into the local text, so the note needs its own copy.
  n.Markdown = std::string(body);
  n.HTML = std::move(*html);
  return n;
}

const RE2& LocalePattern() {
  // Allocated once and never destroyed, so it remains usable during program exit.
  static const RE2* re = new RE2(R"(^[A-Za-z]{2,3}([-_][A-Za-z0-9]{2,8})?$)");
  return *re;
}

// The code and its base language ("pt_br" and "pt"); "en" for none.
std::vector<std::string> Candidates(std::string_view locale) {
  std::string code = ToLowerASCII(TrimSpace(locale));
  if (code.empty()) return {std::string(kEnglish)};
  std::vector<std::string> out{code};
  size_t cut = code.find_first_of("-_");
  // "DE_at" gives "de_at" and then "de". A leading separator adds no second candidate, as the base
  // would be empty.
  if (cut != std::string::npos && cut > 0) out.push_back(code.substr(0, cut));
  return out;
}

// The version whose notes are announced: a value, not a call.
std::atomic<std::shared_ptr<const std::string>>& Notice() {
  // Starts with a pointer to an empty string, and SetNoticeVersion stores a new string each time,
  // so readers can dereference what they load without a null check.
  static auto* v = new std::atomic<std::shared_ptr<const std::string>>(std::make_shared<const std::string>());
  return *v;
}

}  // namespace

std::string Tag(std::string_view version) {
  std::string_view v = TrimSpace(version);
  if (v.starts_with('v')) v.remove_prefix(1);
  if (!ParseSemver(v)) return {};
  return "v" + std::string(v);
}

Result<Library> Library::build(const std::vector<source>& sources) {
  Library lib;
  for (const auto& s : sources) {
    std::string name = s.locale + "/" + s.file;
    if (!RE2::FullMatch(s.locale, LocalePattern())) {
      return Fail(Errorf("releasenotes: {}: locale {} is not a language tag", name, Quote(s.locale)));
    }
    std::string_view stem = s.file;
    bool md = stem.ends_with(".md");
    if (md) stem.remove_suffix(3);
    // Comparing the stem with its own Tag demands the canonical spelling: "v0.036.3" has the tag
    // "" and is refused.
    if (!md || !stem.starts_with('v') || Tag(stem) != stem) {
      return Fail(Errorf("releasenotes: {}: filename must be v<MAJOR>.<MINOR>.<PATCH>.md", name));
    }
    auto note = ParseNote(s.data);
    if (!note) return Fail(Wrap(note.error(), fmt::format("releasenotes: {}", name)));
    if (note->Version != stem) {
      return Fail(Errorf("releasenotes: {}: version {} does not match the filename", name, Quote(note->Version)));
    }
    note->Locale = s.locale;
    note->Translated = true;
    // If a locale and version occur twice in sources, the later one replaces the earlier.
    lib.byLocale_[s.locale].insert_or_assign(std::string(stem), std::move(*note));
  }
  // Runs after all sources are stored, because a translation may come before its English note.
  // Without any English notes, the first translation found is an error.
  auto en = lib.byLocale_.find(kEnglish);
  for (const auto& [locale, notes] : lib.byLocale_) {
    if (locale == kEnglish) continue;
    for (const auto& [version, note] : notes) {
      if (en == lib.byLocale_.end() || !en->second.contains(version)) {
        return Fail(Errorf("releasenotes: {}/{}.md has no English ({}) original", locale, version, kEnglish));
      }
    }
  }
  if (en != lib.byLocale_.end()) {
    std::vector<const Note*> notes;
    for (const auto& [version, note] : en->second) notes.push_back(&note);
    // The map orders versions as text, so they are sorted again by number; the swapped arguments
    // put the newest first. The pointers stay valid because the map is not changed meanwhile.
    std::sort(notes.begin(), notes.end(), [](const Note* a, const Note* b) { return SemverLess(b->semver, a->semver); });
    for (const Note* n : notes) lib.versions_.push_back(n->Version);
  }
  return lib;
}

Result<Library> Load(const assets::Tree& tree, std::string_view root) {
  std::string root_s(root);
  auto langs = tree.ReadDir(root);
  if (!langs) return Fail(Wrap(langs.error(), fmt::format("releasenotes: reading {}", root_s)));
  std::vector<Library::source> sources;
  for (const auto& lang : *langs) {
    if (!lang.dir) continue;
    std::string dir = root_s + "/" + lang.name;
    auto files = tree.ReadDir(dir);
    if (!files) return Fail(Wrap(files.error(), fmt::format("releasenotes: reading {}", dir)));
    for (const auto& f : *files) {
      // Other files are skipped silently, but an .md file with a wrong name is passed on and makes
      // build fail.
      if (f.dir || !f.name.ends_with(".md")) continue;
      std::string path = dir + "/" + f.name;
      auto data = tree.ReadFile(path);
      if (!data) return Fail(Wrap(data.error(), fmt::format("releasenotes: reading {}", path)));
      sources.push_back({lang.name, f.name, std::move(*data)});
    }
  }
  return Library::build(sources);
}

Result<Library> LoadBundle(std::string_view bytes) {
  nlohmann::json doc;
  // Extraction from a stream stops after one JSON document, which lets the loop below look at what
  // follows it.
  std::istringstream in{std::string(bytes)};
  try {
    in >> doc;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("releasenotes: bundle: {}", e.what()));
  }
  for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get()) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return Fail(Error("releasenotes: bundle: trailing data after the document"));
    }
  }
  if (!doc.is_object()) return Fail(Error("releasenotes: bundle: the document is not an object"));
  // Stays 0 when the field is missing, which then fails the format check.
  int64_t format = 0;
  const nlohmann::json* files = nullptr;
  for (const auto& [key, value] : doc.items()) {
    if (key == "format") {
      if (!value.is_number_integer()) return Fail(Error("releasenotes: bundle: format is not an integer"));
      format = value.get<int64_t>();
    } else if (key == "files") {
      if (!value.is_object()) return Fail(Error("releasenotes: bundle: files is not an object"));
      files = &value;
    } else {
      return Fail(Errorf("releasenotes: bundle: unknown field {}", Quote(key)));
    }
  }
  // Checked after the loop, since the members may be visited with "files" before "format".
  if (format != kBundleFormat) return Fail(Errorf("releasenotes: bundle: format {}, want {}", format, kBundleFormat));
  size_t count = files ? files->size() : 0;
  if (count == 0) return Fail(Error("releasenotes: bundle: no notes"));
  if (count > kMaxBundleEntries) {
    return Fail(Errorf("releasenotes: bundle: {} entries, more than {}", count, kMaxBundleEntries));
  }
  std::vector<Library::source> sources;
  for (const auto& [name, text] : files->items()) {
    size_t slash = name.find('/');
    std::string_view lang = slash == std::string::npos ? std::string_view() : std::string_view(name).substr(0, slash);
    std::string_view file = slash == std::string::npos ? std::string_view() : std::string_view(name).substr(slash + 1);
    // The name is split at its first slash, and a further slash or a backslash is refused. The
    // language part is barely checked here: ".." gets through and is turned down by the locale
    // pattern in build.
    bool ok = slash != std::string::npos && file.find_first_of("/\\") == std::string_view::npos && !file.empty() &&
              file != "." && file != ".." && file.ends_with(".md") && lang.find('\\') == std::string_view::npos;
    if (!ok) {
      return Fail(Errorf("releasenotes: bundle: entry {} must be <locale>/v<MAJOR>.<MINOR>.<PATCH>.md", Quote(name)));
    }
    if (!text.is_string()) return Fail(Errorf("releasenotes: bundle: entry {} is not a text", Quote(name)));
    sources.push_back({std::string(lang), std::string(file), text.get<std::string>()});
  }
  return Library::build(sources);
}

const Library& Builtin() {
  static std::once_flag once;
  static const Library* lib = nullptr;
  // Runs once even when several threads call first. A failure is kept too: the empty library stays
  // for the life of the process, with no second attempt. The object is never freed, so the
  // reference stays valid.
  std::call_once(once, [] {
    auto built = Load(assets::Embedded(), "release-notes");
    if (!built) {
      logging::L().Errorf("release notes: {}", built.error());
      lib = new Library();
      return;
    }
    lib = new Library(std::move(*built));
  });
  return *lib;
}

bool Library::Has(std::string_view version) const {
  std::string tag = Tag(version);
  auto en = byLocale_.find(kEnglish);
  return !tag.empty() && en != byLocale_.end() && en->second.contains(tag);
}

std::optional<Note> Library::Get(std::string_view locale, std::string_view version) const {
  std::string tag = Tag(version);
  if (tag.empty()) return std::nullopt;
  // The fallback is decided per version: a language that has notes, but not this one, still moves
  // on to its base language and then to English.
  for (const auto& lang : Candidates(locale)) {
    auto l = byLocale_.find(lang);
    if (l == byLocale_.end()) continue;
    if (auto n = l->second.find(tag); n != l->second.end()) return n->second;
  }
  auto en = byLocale_.find(kEnglish);
  if (en == byLocale_.end()) return std::nullopt;
  auto n = en->second.find(tag);
  if (n == en->second.end()) return std::nullopt;
  // The flag is cleared on a copy, so the stored English note keeps Translated true for readers
  // who asked for English.
  Note copy = n->second;
  copy.Translated = false;
  return copy;
}

std::vector<Note> Library::Recent(std::string_view locale, std::string_view running, size_t n) const {
  std::vector<Note> out;
  auto now = SemverOf(Tag(running));
  for (const auto& v : versions_) {
    if (out.size() >= n) break;
    // Dereferencing is fine here because build admits to versions_ just tags that parsed. When
    // running is not a version, now is empty and nothing is skipped.
    if (now && SemverLess(*now, *SemverOf(v))) continue;
    if (auto note = Get(locale, v)) out.push_back(std::move(*note));
  }
  return out;
}

std::vector<Note> Library::Incoming(std::string_view locale, std::string_view running, std::string_view target) const {
  std::vector<Note> out;
  std::string to = Tag(target);
  if (to.empty()) return out;
  std::string from = Tag(running);
  // Without a known starting point there is no range, so just the target's note is returned, if
  // there is one.
  if (from.empty()) {
    if (auto note = Get(locale, to)) out.push_back(std::move(*note));
    return out;
  }
  auto top = *SemverOf(to), bottom = *SemverOf(from);
  for (const auto& v : versions_) {
    auto sv = *SemverOf(v);
    if (SemverLess(top, sv)) continue;
    // versions_ descends, so the first version not above the running one ends the walk. From
    // 0.36.1 to 0.36.3 it takes v0.36.3 and v0.36.2 and stops at v0.36.1; a target at or below the
    // running version yields nothing.
    if (!SemverLess(bottom, sv)) break;
    if (auto note = Get(locale, v)) out.push_back(std::move(*note));
  }
  return out;
}

// The loaded pointer keeps the string alive until the copy is made, even if another thread stores
// a new one meanwhile.
std::string NoticeVersion() { return *Notice().load(); }

void SetNoticeVersion(std::string version) { Notice().store(std::make_shared<const std::string>(std::move(version))); }

}  // namespace cv::releasenotes
