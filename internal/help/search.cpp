/*
 * Finds the topics that match a query, ranks them and cuts a short excerpt for each. SearchFor
 * compares lower-cased text throughout, while Snippet shows the original, so a match position has
 * to be carried back through lowerToPlain before anything is cut. LowerWithOffsets makes that kind
 * of pairing.
 */
#include <unicode/uchar.h>

#include <algorithm>

#include "internal/base/text.h"
#include "internal/help/manual.h"

namespace cv::help {

namespace {

constexpr size_t kBefore = 40;
constexpr size_t kWindow = 160;
constexpr std::string_view kEllipsis = "\u2026";

// In UTF-8 each byte of a character after its first has 10 as its top two bits.
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string Lower(std::string_view s) { return LowerWithOffsets(s).text; }

bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Up to kWindow bytes of plain from kBefore bytes before the first term,
// both ends kept on whole characters.
std::string Snippet(const Topic& t, const std::vector<std::string>& terms) {
  // npos is the largest size_t, so terms missing from the body never win the minimum.
  size_t first = std::string::npos;
  for (const auto& term : terms) first = std::min(first, t.plainLower.find(term));
  if (first == std::string::npos && !t.Summary.empty()) return t.Summary;
  size_t at = first == std::string::npos ? 0 : t.lowerToPlain[first];
  const std::string& plain = t.plain;
  // Guards the unsigned subtraction: a match at 25 starts at 0, one at 100 at 60.
  size_t start = at > kBefore ? at - kBefore : 0;
  while (start < plain.size() && IsContinuation(plain[start])) ++start;
  size_t end = std::min(plain.size(), start + kWindow);
  while (end > start && end < plain.size() && IsContinuation(plain[end])) --end;
  std::string out(TrimSpace(std::string_view(plain).substr(start, end - start)));
  if (start > 0) out.insert(0, kEllipsis);
  if (end < plain.size()) out += kEllipsis;
  return out;
}

}  // namespace

// Keeps one origin entry per output byte, the offset where its source character starts. "İa"
// lowers to "ia" with origins 0 and 2, since "İ" takes two bytes.
Lowered LowerWithOffsets(std::string_view text) {
  Lowered out;
  out.text.reserve(text.size());
  out.origin.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t at = i;
    char32_t r = DecodeRune(text, i);
    size_t before = out.text.size();
    AppendRune(out.text, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
    out.origin.insert(out.origin.end(), out.text.size() - before, static_cast<uint32_t>(at));
  }
  return out;
}

std::vector<Result> Library::SearchFor(std::string_view locale, std::string_view query) const {
  std::string q = Lower(TrimUnicodeSpace(query));
  std::vector<std::string> terms;
  for (size_t i = 0; i < q.size();) {
    size_t start = q.find_first_not_of(" \t\n\r\f\v", i);
    if (start == std::string::npos) break;
    size_t end = q.find_first_of(" \t\n\r\f\v", start);
    if (end == std::string::npos) end = q.size();
    terms.push_back(q.substr(start, end - start));
    i = end;
  }
  std::vector<Result> hits;
  if (terms.empty()) return hits;
  // Topic falls back to English, so untranslated pages are searched too.
  for (const auto& id : ids_) {
    auto found = Topic(locale, id);
    if (!found) continue;
    const help::Topic& t = **found;
    std::string title = Lower(t.Title), summary = Lower(t.Summary);
    std::vector<std::string> keywords;
    for (const auto& k : t.Keywords) keywords.push_back(Lower(k));
    int score = 0;
    // A term scores once, in the best field holding it. One that matches nowhere adds nothing but
    // does not rule the topic out.
    for (const auto& term : terms) {
      if (Contains(title, term)) {
        score += 100;
      } else if (std::any_of(keywords.begin(), keywords.end(), [&](const std::string& k) { return Contains(k, term); })) {
        score += 50;
      } else if (Contains(summary, term)) {
        score += 25;
      } else if (Contains(t.plainLower, term)) {
        score += 10;
      }
    }
    if (score > 0) hits.push_back(Result{*found, Snippet(t, terms), score});
  }
  // Equal scores go by title, and equal titles keep the order of ids_.
  std::stable_sort(hits.begin(), hits.end(), [](const Result& a, const Result& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.Topic->Title < b.Topic->Title;
  });
  return hits;
}

}  // namespace cv::help
