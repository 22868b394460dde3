// Reading, normalising and splitting migration files.
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include "internal/assets/assets.h"
#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/db/migrate.h"

namespace cv::db {

namespace {

// Turns a folder of migration files into a list ordered by version, and supplies the text tools to
// clean, split and fingerprint their SQL. Splitting keeps each statement twice, as written and
// with the contents of its literals blanked; trigger detection reads the blanked form, so a quoted
// word or semicolon is not taken for SQL. The splitter does not recognise comments, so line
// comments must be stripped first, or an apostrophe in one would flip its literal state. Nothing
// is kept between calls.
bool isWordStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast matters: toupper is undefined for a negative char, which a byte of non-ASCII text can
  // be.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The words of masked text in order, upper-cased.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    if (!isWordStart(s[i])) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < s.size() && isWordChar(s[j])) ++j;
    out.push_back(upper(s.substr(i, j - i)));
    i = j;
  }
  return out;
}

// Whether s (after leading blanks) starts with CREATE [TEMP|TEMPORARY] TRIGGER
// as whole words.
bool startsTrigger(std::string_view s) {
  size_t i = 0;
  auto next = [&]() -> std::string {
    while (i < s.size() && isBlank(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && isWordChar(s[j])) ++j;
    // Empty at the end of the text or at a character outside words, so the comparisons below then
    // fail.
    std::string w = upper(s.substr(i, j - i));
    i = j;
    return w;
  };
  if (next() != "CREATE") return false;
  std::string w = next();
  if (w == "TEMP" || w == "TEMPORARY") w = next();
  return w == "TRIGGER";
}

bool isBlankText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return isBlank(c); });
}

}  // namespace

std::string stripLineComments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_literal = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\'') {
      // A doubled quote inside a literal flips the state twice: 'it''s' leaves and re-enters at
      // once, so the scan stays right without a special case.
      in_literal = !in_literal;
      out += c;
      continue;
    }
    if (!in_literal && c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      size_t eol = text.find('\n', i);
      if (eol == std::string_view::npos) break;
      // One short of the newline, because the loop's ++i then lands on it and copies it.
      i = eol - 1;  // the line end itself stays
      continue;
    }
    out += c;
  }
  return out;
}

// Tells whether a semicolon just reached lies inside a trigger body. For BEGIN, CASE, END, END the
// depth runs 1, 2, 1, 0, so only the last END closes the body. A CASE in the WHEN clause comes
// before BEGIN and is ignored along with its END.
bool triggerBlockOpen(std::string_view masked) {
  if (!startsTrigger(masked)) return false;
  bool begun = false;
  int depth = 0;
  for (const std::string& w : words(masked)) {
    if (w == "BEGIN") {
      if (!begun) {
        begun = true;
        ++depth;
      }
    } else if (begun && w == "CASE") {
      ++depth;
    } else if (begun && w == "END") {
      --depth;
    }
  }
  return begun && depth > 0;
}

std::vector<statement> splitStatements(std::string_view text) {
  std::vector<statement> out;
  statement cur;
  bool in_literal = false;
  for (char c : text) {
    if (c == '\'') {
      cur.text += c;
      cur.masked += c;
      in_literal = !in_literal;
    } else if (in_literal) {
      cur.text += c;
      // One blank per byte keeps masked as long as text.
      cur.masked += ' ';
    } else if (c == ';') {
      cur.text += c;
      cur.masked += c;
      if (!triggerBlockOpen(cur.masked)) {
        // The semicolon just added is left out of the test, so a lone ";" yields no statement.
        if (!isBlankText(std::string_view(cur.text).substr(0, cur.text.size() - 1))) out.push_back(std::move(cur));
        cur = statement{};
      }
    } else {
      cur.text += c;
      cur.masked += c;
    }
  }
  // Keeps a last statement that has no semicolon, and a trigger whose body never closed.
  if (!isBlankText(cur.text)) out.push_back(std::move(cur));
  return out;
}

// Line comments, blank lines, trailing blanks and CRLF endings do not change the checksum;
// indentation and letter case do. "A;  \r\n\n-- x\nB;" is hashed as "A;\nB;\n".
std::string migrationChecksum(std::string_view text) {
  std::string stripped = stripLineComments(text);
  std::string norm;
  for (std::string_view line : Split(stripped, '\n')) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    norm.append(line);
    norm += '\n';
  }
  return SHA256Hex(norm);
}

Status checkNoDuplicateVersions(const std::vector<migration>& list) {
  std::map<int, std::string> seen;
  for (const auto& m : list) {
    // emplace leaves an existing entry alone, so on a clash it->second is the name seen first.
    auto [it, fresh] = seen.emplace(m.Version, m.Name);
    if (!fresh) {
      return Fail(Errorf("duplicate migration version {}: {} collides with {} — rename one (cv-docs#1056)", m.Version,
                         m.Name, it->second));
    }
  }
  return Ok();
}

Result<std::vector<migration>> loadMigrationsFromFS(const std::vector<assets::File>& tree, std::string_view folder) {
  std::string prefix = std::string(folder) + "/";
  std::vector<migration> out;
  for (const auto& f : tree) {
    if (f.path.substr(0, prefix.size()) != prefix) continue;
    std::string_view name = f.path.substr(prefix.size());
    if (name.empty() || name.find('/') != std::string_view::npos) continue;  // sub-folders are not migrations
    size_t us = name.find('_');
    if (us == std::string_view::npos) return Fail(Errorf("invalid migration name: {}", name));
    std::string_view num = name.substr(0, us);
    int version = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), version);
    // The end pointer check refuses "12a", which from_chars alone would read as 12. Leading zeros
    // are fine: "0007" is 7.
    if (num.empty() || ec != std::errc() || p != num.data() + num.size()) {
      Error cause(fmt::format("parsing {}: invalid syntax", Quote(num)));
      return Fail(Errorw(fmt::format("invalid migration version {}: {}", num, cause), {cause}));
    }
    out.push_back(migration{version, std::string(name), std::string(f.data)});
  }
  // Ordering by name first makes a duplicate report name the same pair whatever order the tree
  // came in.
  std::sort(out.begin(), out.end(), [](const migration& a, const migration& b) { return a.Name < b.Name; });
  if (auto st = checkNoDuplicateVersions(out); !st) return Fail(st.error());
  // Name order is text order, which puts "10_b" before "9_a"; running order needs the number.
  std::stable_sort(out.begin(), out.end(), [](const migration& a, const migration& b) { return a.Version < b.Version; });
  return out;
}

Result<std::vector<migration>> loadMigrations() { return loadMigrationsFromFS(assets::List("migrations/"), "migrations"); }

int LatestMigrationVersion() {
  auto list = loadMigrations();
  // A failed load and an empty list both give 0.
  if (!list || list->empty()) return 0;
  return list->back().Version;
}

}  // namespace cv::db
