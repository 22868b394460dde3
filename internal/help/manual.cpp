/*
 * Builds an in-memory Library from a folder of Markdown topics and answers lookups by language, id
 * and page route. load walks the language folders, ParseTopic splits and renders each file, and
 * route claims are checked across languages before the lookup tables are completed. Lookups go
 * from the asked language to its base language and then to English, which is why English topics
 * must exist. Builtin and BuiltinIndex each build their own Library once, with and without bodies,
 * and HelpHref asks the lighter one.
 */
#include "internal/help/manual.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>

#include "internal/assets/tree.h"
#include "internal/base/html_escape.h"
#include "internal/base/text.h"
#include "internal/logging/logger.h"
#include "internal/markdown/markdown.h"

namespace cv::help {

namespace {

using TopicPtr = std::shared_ptr<const help::Topic>;

// The language lookups fall back to, and the one whose malformed image references stop the load.
constexpr std::string_view kEnglish = "en";

// Captures the name without folder and extension: "img/sales-pay.png" gives "sales-pay", while
// capitals, doubled hyphens and subfolders do not match. The pattern is compiled once and kept for
// the life of the process, so no destructor runs at exit.
const RE2& InlineImagePattern() {
  static const RE2* re = new RE2(R"(^img/([a-z0-9]+(?:-[a-z0-9]+)*)\.png$)");
  return *re;
}
const RE2& ImageSyntax() {
  static const RE2* re = new RE2(R"(!\[[^\]]*\]\([^)]*\))");
  return *re;
}

// Turns CR LF into LF by skipping the CR; a CR with no LF after it stays in the text.
std::string NormalizeNewlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

// One pair of matching surrounding quotes removed.
std::string_view Unquote(std::string_view v) {
  // The length check keeps a lone quote, which is both front and back, from being cut as a pair.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

// Brackets are optional and empty items are left out: [a, "b", ] gives a and b. Commas split
// before quotes are removed, so a comma inside quotes separates too.
std::vector<std::string> ParseList(std::string_view v) {
  v = TrimSpace(v);
  if (v.starts_with('[')) v.remove_prefix(1);
  if (v.ends_with(']')) v.remove_suffix(1);
  std::vector<std::string> out;
  if (v.empty()) return out;
  for (std::string_view item : Split(v, ',')) {
    item = Unquote(TrimSpace(item));
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

// The body as plain text: images out, leading markers and emphasis marks
// gone, one space after each line that is left.
std::string PlainText(std::string_view body) {
  std::string out;
  for (std::string_view line : Split(body, '\n')) {
    std::string l(line);
    RE2::GlobalReplace(&l, ImageSyntax(), "");
    std::string_view t = TrimSpace(l);
    // Skips any run of heading, quote and list markers, so "## - Open" becomes "Open"; a line of
    // markers alone becomes empty and is left out below.
    size_t skip = t.find_first_not_of("#>-* \t");
    t = skip == std::string_view::npos ? std::string_view() : t.substr(skip);
    std::string kept;
    for (char c : t) {
      if (c != '*' && c != '_' && c != '`') kept += c;
    }
    if (kept.empty()) continue;
    out += kept;
    out += ' ';
  }
  return out;
}

// The file under img/<lang>/ for the topic's language, else English; the
// language it was found in, or nothing.
std::optional<std::string> FindShot(const assets::Tree& tree, std::string_view root, std::string_view locale,
                                    std::string_view name) {
  // Tries the locale exactly as given, without its base language: "de-AT" goes straight on to
  // "en".
  for (std::string_view lang : {locale, kEnglish}) {
    std::string path = std::string(root) + "/img/" + std::string(lang) + "/" + std::string(name);
    if (tree.ReadFile(path)) return std::string(lang);
    // For an English topic the first pass was already English, so a second look at the same path
    // is spared.
    if (lang == kEnglish) break;
  }
  return std::nullopt;
}

// With bodies false, the front matter alone: the topic has no HTML and no
// text to search.
::cv::Result<help::Topic> ParseTopic(const assets::Tree& tree, std::string_view root, std::string_view locale,
                                     std::string_view raw, bool translated, bool bodies) {
  std::string text = NormalizeNewlines(raw);
  if (!text.starts_with("---\n") && text != "---") return Fail(Error("missing front matter"));
  // The search starts at the newline that ends the opening marker, so an empty block ("---"
  // directly followed by "---") is found with close at 3. A text of just "---" is reported as
  // unterminated.
  size_t close = text.find("\n---", 3);
  if (close == std::string::npos) return Fail(Error("unterminated front matter"));
  // For "---\nid: a\n---\nHi" close is 9: the front matter is the 5 bytes from 4, "id: a", and the
  // body starts at 13. With close at 3 the length would wrap below zero, hence the guard.
  std::string_view front = close > 3 ? std::string_view(text).substr(4, close - 4) : std::string_view();
  std::string_view body = std::string_view(text).substr(close + 4);
  if (body.starts_with('\n')) body.remove_prefix(1);

  help::Topic t;
  for (std::string_view line : Split(front, '\n')) {
    line = TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    // Only the first colon splits, so "title: Sales: basics" keeps "Sales: basics" as its value.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Fail(Errorf("bad front-matter line {}", Quote(line)));
    std::string key(TrimSpace(line.substr(0, colon)));
    std::string_view value = TrimSpace(line.substr(colon + 1));
    if (key == "id") {
      t.ID = std::string(value);
    } else if (key == "title") {
      t.Title = std::string(Unquote(value));
    } else if (key == "section") {
      t.Section = std::string(Unquote(value));
    } else if (key == "summary") {
      t.Summary = std::string(Unquote(value));
    } else if (key == "order") {
      std::string_view digits = value;
      // from_chars takes no plus sign, so it is removed first. The end check then refuses "12a",
      // and ec refuses values beyond int64_t.
      if (digits.starts_with('+')) digits.remove_prefix(1);
      int64_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        return Fail(Errorf("order {} is not a number", Quote(value)));
      }
      t.Order = n;
    } else if (key == "public") {
      if (value != "true" && value != "false") return Fail(Errorf("public {} must be true or false", Quote(value)));
      t.Public = value == "true";
      // Tells an explicit "public: false" from a topic that does not say.
      t.PublicSet = true;
    } else if (key == "routes") {
      t.Routes = ParseList(value);
    } else if (key == "keywords") {
      t.Keywords = ParseList(value);
    } else {
      // A misspelt key stops the load instead of being silently lost.
      return Fail(Errorf("unknown front-matter key {}", Quote(key)));
    }
  }
  if (t.ID.empty()) return Fail(Error("front matter has no id"));
  if (t.Title.empty()) return Fail(Error("front matter has no title"));
  if (!bodies) return t;

  // The image callback can only answer with a path or nothing, so the first fault is held here and
  // turned into a failure after rendering.
  std::optional<Error> image_fault;
  markdown::Options opts{.image = [&](std::string_view dest) -> std::optional<std::string> {
    std::string name;
    // For topic "sales", "img/sales-pay.png" passes, but "img/sales.png" and "img/refunds-pay.png"
    // do not.
    bool ok = RE2::FullMatch(dest, InlineImagePattern(), &name) && name.starts_with(t.ID + "-");
    if (!ok) {
      // A bad reference in an English topic fails the load; in a translation it is merely noted,
      // so the topic still appears.
      if (!translated) {
        if (!image_fault) {
          image_fault = Errorf(
              "inline image {}: inline images must be img/<id>-<name>.png (<id> = this topic's id, lower-case)",
              Quote(dest));
        }
      } else {
        t.missingImages.push_back(std::string(dest) + " (malformed reference)");
      }
      return std::nullopt;
    }
    std::string_view file = dest;
    while (file.ends_with('/')) file.remove_suffix(1);
    file = file.substr(file.rfind('/') + 1);
    auto found = FindShot(tree, root, locale, file);
    if (!found) {
      t.missingImages.emplace_back(dest);
      return std::nullopt;
    }
    // The address names the language the file was found in, so a German topic may point to
    // /help/img/en/.
    return "/help/img/" + *found + "/" + std::string(file);
  }};
  auto html = markdown::ToHTML(body, opts);
  if (image_fault) return Fail(*image_fault);
  if (!html) return Fail(Wrap(html.error(), "rendering markdown"));
  t.HTML = std::move(*html);
  t.Markdown = std::string(body);
  t.plain = PlainText(body);
  // The offsets index into plain, so plain must not change after this.
  Lowered lower = LowerWithOffsets(t.plain);
  t.plainLower = std::move(lower.text);
  t.lowerToPlain = std::move(lower.origin);
  std::sort(t.missingImages.begin(), t.missingImages.end());
  return t;
}

// "de-AT" gives "de-AT" and "de"; codes are compared as written.
std::vector<std::string_view> Candidates(std::string_view locale) {
  // An empty locale gives no candidates, which sends Topic straight to English. The results are
  // views into locale and live no longer than it. The cut is at the first dash, so a longer code
  // skips its middle forms.
  if (locale.empty()) return {};
  size_t dash = locale.find('-');
  if (dash != std::string_view::npos && dash > 0) return {locale, locale.substr(0, dash)};
  return {locale};
}

// At least one character must stand between the braces; "{}" is an ordinary literal segment.
bool IsParamSegment(std::string_view s) { return s.size() >= 3 && s.front() == '{' && s.back() == '}'; }

// Who holds a route while load runs, kept so that a conflict can name both topics and their files.
struct claim {
  std::string id;
  std::string file;
  std::string locale;
};

}  // namespace

// "/sales/{id}" matches "/sales/42" but not "/sales/42/edit", since the segment counts must agree.
bool RouteMatches(std::string_view pattern, std::string_view path) {
  auto p = Split(pattern, '/');
  auto q = Split(path, '/');
  if (p.size() != q.size()) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == q[i]) continue;
    if (!IsParamSegment(p[i]) || q[i].empty()) return false;
  }
  return true;
}

::cv::Result<Library> Load(const assets::Tree& tree, std::string_view root) { return load(tree, root, true); }

::cv::Result<Library> load(const assets::Tree& tree, std::string_view root, bool bodies) {
  Library lib;
  std::string root_s(root);
  auto langs = tree.ReadDir(root);
  if (!langs) return Fail(Wrap(langs.error(), fmt::format("manual: reading {}", root_s)));
  // One table for all languages: a route belongs to a single topic id throughout the manual.
  std::map<std::string, claim, std::less<>> claims;
  for (const auto& lang : *langs) {
    // Each folder but the screenshots' is taken as a language named after it.
    if (!lang.dir || lang.name == "img") continue;
    std::string dir = root_s + "/" + lang.name;
    auto files = tree.ReadDir(dir);
    if (!files) return Fail(Wrap(files.error(), fmt::format("manual: reading {}", dir)));
    bool translated = lang.name != kEnglish;
    for (const auto& f : *files) {
      if (f.dir || !f.name.ends_with(".md")) continue;
      std::string path = dir + "/" + f.name;
      auto raw = tree.ReadFile(path);
      if (!raw) return Fail(Wrap(raw.error(), fmt::format("manual: reading {}", path)));
      auto parsed = ParseTopic(tree, root, lang.name, *raw, translated, bodies);
      if (!parsed) return Fail(Wrap(parsed.error(), fmt::format("manual: {}", path)));
      help::Topic t = std::move(*parsed);
      t.Locale = lang.name;
      t.Translated = true;
      if (t.ID != f.name.substr(0, f.name.size() - 3)) {
        return Fail(Errorf("manual: {}: id {} does not match the filename", path, Quote(t.ID)));
      }
      // The lead screenshot, right under the topic's own heading.
      if (auto found = bodies ? FindShot(tree, root, lang.name, t.ID + ".png") : std::nullopt) {
        std::string figure = fmt::format(R"(<figure class="manual-shot"><img src="{}" alt="{}" loading="lazy"></figure>)",
                                         "/help/img/" + *found + "/" + t.ID + ".png", EscapeHTML(t.Title));
        // The 5 added below is the length of "</h1>", placing the figure just after the first
        // heading; without a heading it goes on top.
        size_t h1 = t.HTML.find("</h1>");
        if (h1 == std::string::npos) {
          t.HTML.insert(0, figure);
        } else {
          t.HTML.insert(h1 + 5, figure);
        }
      }
      for (const auto& m : t.missingImages) lib.missingImages_.push_back(fmt::format("{}/{}: {}", lang.name, t.ID, m));
      auto& by_id = lib.byLocale_[lang.name];
      if (by_id.contains(t.ID)) return Fail(Errorf("manual: {}: duplicate topic id {}", path, Quote(t.ID)));
      for (const auto& route : t.Routes) {
        auto it = claims.find(route);
        if (it == claims.end()) {
          claims.emplace(route, claim{t.ID, path, lang.name});
          lib.routes_[route] = t.ID;
          continue;
        }
        // Translations repeat the routes of their topic, so the same id claiming again is no
        // conflict.
        if (it->second.id == t.ID) {
          // A later English claim of the same topic is the one to name.
          if (lang.name == kEnglish) it->second = claim{t.ID, path, lang.name};
          continue;
        }
        // An English claimant is named first, else the one read first.
        bool mine_first = lang.name == kEnglish && it->second.locale != kEnglish;
        const std::string& a_id = mine_first ? t.ID : it->second.id;
        const std::string& a_file = mine_first ? path : it->second.file;
        const std::string& b_id = mine_first ? it->second.id : t.ID;
        const std::string& b_file = mine_first ? it->second.file : path;
        return Fail(Errorf("manual: route {} claimed by both {} ({}) and {} ({})", Quote(route), Quote(a_id), a_file,
                           Quote(b_id), b_file));
      }
      // Copied out first, because t is moved from in the same call that needs its id as the key.
      std::string id = t.ID;
      by_id.emplace(std::move(id), std::make_shared<const help::Topic>(std::move(t)));
    }
  }
  auto en = lib.byLocale_.find(kEnglish);
  if (en == lib.byLocale_.end() || en->second.empty()) {
    return Fail(Errorf("manual: no {} topics found under {}", kEnglish, root_s));
  }
  for (const auto& [route, id] : lib.routes_) {
    if (route.find('{') != std::string::npos) lib.patterns_.push_back(route);
  }
  std::sort(lib.patterns_.begin(), lib.patterns_.end());
  std::sort(lib.missingImages_.begin(), lib.missingImages_.end());
  // Only English ids are listed: a topic that exists solely in a translation can be fetched by id
  // but does not show in Tree.
  for (const auto& [id, t] : en->second) lib.ids_.push_back(id);
  return lib;
}

std::optional<TopicPtr> Library::Topic(std::string_view locale, std::string_view id) const {
  if (id.find_first_of("/\\.") != std::string_view::npos) return std::nullopt;
  for (std::string_view lang : Candidates(locale)) {
    auto l = byLocale_.find(lang);
    if (l == byLocale_.end()) continue;
    auto t = l->second.find(id);
    if (t != l->second.end()) return t->second;
  }
  auto en = byLocale_.find(kEnglish);
  if (en == byLocale_.end()) return std::nullopt;
  auto t = en->second.find(id);
  if (t == en->second.end()) return std::nullopt;
  // The stored topic is shared and const, so the flag is changed on a copy, made anew for each
  // such call.
  auto copy = std::make_shared<help::Topic>(*t->second);
  copy->Translated = false;
  return copy;
}

std::vector<Section> Library::Tree(std::string_view locale) const {
  struct group {
    Section section;
    int64_t order = 0;
  };
  std::vector<group> groups;
  for (const auto& id : ids_) {
    auto t = Topic(locale, id);
    if (!t) continue;
    // The section name comes from the topic handed out, so an English fallback whose section is
    // worded differently forms a group of its own beside the translated ones.
    const std::string& title = (*t)->Section.empty() ? (*t)->Title : (*t)->Section;
    auto g = std::find_if(groups.begin(), groups.end(), [&](const group& x) { return x.section.Title == title; });
    if (g == groups.end()) {
      groups.push_back({{title, {}}, (*t)->Order});
      // push_back may have moved the elements, so the iterator is taken again.
      g = groups.end() - 1;
    }
    // A section takes its smallest topic order: with topics at 30 and 10 it counts as 10 and
    // precedes a section at 20.
    g->order = std::min(g->order, (*t)->Order);
    g->section.Topics.push_back(*t);
  }
  for (auto& g : groups) {
    std::stable_sort(g.section.Topics.begin(), g.section.Topics.end(), [](const TopicPtr& a, const TopicPtr& b) {
      if (a->Order != b->Order) return a->Order < b->Order;
      return a->Title < b->Title;
    });
  }
  std::stable_sort(groups.begin(), groups.end(), [](const group& a, const group& b) {
    if (a.order != b.order) return a.order < b.order;
    return a.section.Title < b.section.Title;
  });
  std::vector<Section> out;
  for (auto& g : groups) out.push_back(std::move(g.section));
  return out;
}

std::optional<std::string> Library::TopicForRoute(std::string_view path) const {
  // Exact routes go first, so "/sales/new" wins over "/sales/{id}". Patterns were copied from the
  // keys of routes_, so the lookup by pattern below finds its entry.
  if (auto it = routes_.find(path); it != routes_.end()) return it->second;
  for (const auto& p : patterns_) {
    if (RouteMatches(p, path)) return routes_.find(p)->second;
  }
  return std::nullopt;
}

// A failed build is not tried again: lib stays null for the life of the process, and callers must
// handle that. A built Library is never freed, so pointers to it stay valid.
const Library* Builtin() {
  static std::once_flag once;
  static const Library* lib = nullptr;
  std::call_once(once, [] {
    auto built = Load(assets::Embedded(), "help");
    if (!built) {
      logging::L().Errorf("manual: embedded help unavailable: {}", built.error());
      return;
    }
    for (const auto& line : built->MissingImages()) logging::L().Warnf("manual: inline image not shipped, dropped: {}", line);
    lib = new Library(std::move(*built));
  });
  return lib;
}

// Topics from here have empty HTML and Markdown, so they serve for ids, titles and routes but not
// for showing a page.
const Library* BuiltinIndex() {
  static std::once_flag once;
  static const Library* lib = nullptr;
  std::call_once(once, [] {
    auto built = load(assets::Embedded(), "help", false);
    if (!built) {
      logging::L().Errorf("manual: embedded help index unavailable: {}", built.error());
      return;
    }
    lib = new Library(std::move(*built));
  });
  return lib;
}

// Falls back to the manual's front page both when the index could not be built and when no topic
// claims the route.
std::string HelpHref(std::string_view route) {
  const Library* lib = BuiltinIndex();
  if (!lib) return "/help";
  auto id = lib->TopicForRoute(route);
  return id ? "/help/" + *id : "/help";
}

}  // namespace cv::help
