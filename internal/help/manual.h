#pragma once
// The help manual: every topic of every language of a tree of Markdown files
// ("<root>/<lang>/<id>.md" with front matter, screenshots under
// "<root>/img/<lang>/"), rendered once, with the page routes each topic
// documents, the topic tree by section and a full-text search with snippets.
// A Library is read-only once built: any number of threads may query it.
// Topics are shared with callers and never change; an English topic handed
// out in place of a missing translation is a copy.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace cv::assets {
class Tree;
}

namespace cv::help {

struct Topic {
  std::string ID;
  std::string Title;
  std::string Section;
  std::string Summary;
  int64_t Order = 0;
  std::vector<std::string> Routes;
  std::vector<std::string> Keywords;
  bool Public = false;
  bool PublicSet = false;
  std::string Locale;
  // False on an English topic handed out for a missing translation.
  bool Translated = true;
  std::string Markdown;
  // Trusted markup: the rendered body with the lead screenshot.
  std::string HTML;

  // For search: the body as plain text, and the same lower-cased code point
  // by code point, with the byte offset in plain of each byte of it.
  std::string plain;
  std::string plainLower;
  std::vector<uint32_t> lowerToPlain;
  std::vector<std::string> missingImages;
};

struct Section {
  std::string Title;
  std::vector<std::shared_ptr<const help::Topic>> Topics;
};

struct Result {
  std::shared_ptr<const help::Topic> Topic;
  std::string Snippet;
  int score = 0;
};

class Library {
 public:
  // The topic in the language (or its base language), else the English one
  // as a copy with Translated false; nothing for an id with "/", "\" or ".".
  std::optional<std::shared_ptr<const help::Topic>> Topic(std::string_view locale, std::string_view id) const;
  // The English ids' topics in the language, grouped by section (or title),
  // topics by order then title, sections by their smallest order then title.
  std::vector<Section> Tree(std::string_view locale) const;
  // The topic documenting a page route: an exact route, else the first
  // pattern in byte order that matches.
  std::optional<std::string> TopicForRoute(std::string_view path) const;
  // "<lang>/<id>: <reference>" for every inline image that was dropped, sorted.
  std::vector<std::string> MissingImages() const { return missingImages_; }
  // Hits for the query's terms (100 title, 50 keyword, 25 summary, 10 body
  // each), best first, equal scores by title.
  std::vector<help::Result> SearchFor(std::string_view locale, std::string_view query) const;

 private:
  friend ::cv::Result<Library> load(const assets::Tree& tree, std::string_view root, bool bodies);
  std::map<std::string, std::map<std::string, std::shared_ptr<const help::Topic>, std::less<>>, std::less<>> byLocale_;
  std::map<std::string, std::string, std::less<>> routes_;
  std::vector<std::string> patterns_;
  std::vector<std::string> ids_;
  std::vector<std::string> missingImages_;
};

// Builds the manual from the folder root of the tree; stops at the first
// fault ("manual: ...").
::cv::Result<Library> Load(const assets::Tree& tree, std::string_view root);
// Load, or with bodies false the topics' front matter alone.
::cv::Result<Library> load(const assets::Tree& tree, std::string_view root, bool bodies);

// The manual of the program's embedded "help" folder, built on first use;
// nothing when that build failed (logged once).
const Library* Builtin();

// The same folder's topics read from their front matter alone (ids, titles,
// routes; no bodies, no search): what a page's help link asks, without the
// few megabytes the rendered manual holds. Built on first use.
const Library* BuiltinIndex();

// "/help/<id>" for the topic of a page route, else "/help".
std::string HelpHref(std::string_view route);

// Whether a path matches a route pattern, segment by segment, "{name}"
// standing for any non-empty segment.
bool RouteMatches(std::string_view pattern, std::string_view path);

// The lower-cased text (code point by code point) and, for each of its bytes,
// the offset of the code point it came from in text.
struct Lowered {
  std::string text;
  std::vector<uint32_t> origin;
};
Lowered LowerWithOffsets(std::string_view text);

}  // namespace cv::help
