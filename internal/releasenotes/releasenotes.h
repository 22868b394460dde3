#pragma once
// Release notes: "<root>/<lang>/vX.Y.Z.md" (front matter with "version" and
// "date", then a short Markdown body), English being the reference every
// translation must have. A Library is read-only once built and may be
// queried from any thread; the notice version is one atomic value.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::assets {
class Tree;
}

namespace cv::releasenotes {

struct Note {
  std::string Version;  // "v0.36.3"
  Time Date;            // midnight UTC of the release day
  std::string Locale;
  // False on an English note handed out for a missing translation.
  bool Translated = true;
  std::string Markdown;
  std::string HTML;  // trusted markup, headings three levels down
  std::array<int64_t, 3> semver{};
};

class Library {
 public:
  // Whether an English note exists for the version.
  bool Has(std::string_view version) const;
  // The note in the language or its base language, else the English one
  // (Translated false); nothing for a version without a note.
  std::optional<Note> Get(std::string_view locale, std::string_view version) const;
  // Up to n notes from the running version down, newest first (from the
  // newest note when the running version is not a version).
  std::vector<Note> Recent(std::string_view locale, std::string_view running, size_t n) const;
  // The notes above the running version up to the target, newest first.
  std::vector<Note> Incoming(std::string_view locale, std::string_view running, std::string_view target) const;

 private:
  struct source {
    std::string locale, file, data;
  };
  friend Result<Library> Load(const assets::Tree& tree, std::string_view root);
  friend Result<Library> LoadBundle(std::string_view bytes);
  static Result<Library> build(const std::vector<source>& sources);

  std::map<std::string, std::map<std::string, Note, std::less<>>, std::less<>> byLocale_;
  std::vector<std::string> versions_;  // English, newest first
};

// The notes of the tree's folder root ("releasenotes: ...").
Result<Library> Load(const assets::Tree& tree, std::string_view root);
// The notes of a downloaded bundle {"format": 1, "files": {"en/v0.37.0.md": ...}}.
Result<Library> LoadBundle(std::string_view bytes);
// The shipped notes, built on first use; empty when they fail to build (logged).
const Library& Builtin();

// "v" + MAJOR.MINOR.PATCH, or "" when the text is not a version.
std::string Tag(std::string_view version);

// The version whose "what's new" notice is pending, or "".
std::string NoticeVersion();
void SetNoticeVersion(std::string version);

}  // namespace cv::releasenotes
