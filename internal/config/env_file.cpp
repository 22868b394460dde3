/*
 * Loads NAME=VALUE lines from a file into the process environment. The file is read and parsed
 * whole before the first variable is set, so a malformed line anywhere leaves the environment
 * untouched. Parse errors carry the number of the line at which parsing stopped, but not the
 * value.
 */
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "internal/base/text.h"
#include "internal/config/config.h"

namespace cv::config {

namespace {

// A leading digit, dots and dashes pass, though a shell would not take them in a variable name. An
// empty name fails, so a line such as "=x" is refused.
bool ValidName(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// Parses the whole text; entries in file order.
Result<std::vector<std::pair<std::string, std::string>>> Parse(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  int line_no = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimSpace(text.substr(pos, end - pos));
    pos = end + 1;
    ++line_no;
    if (line.empty() || line.front() == '#') continue;
    if (line.substr(0, 7) == "export ") line = TrimSpace(line.substr(7));
    // The first equals sign splits the line: A=b=c gives the name A and the value b=c.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Fail(Errorf("env file line {}: expected NAME=VALUE", line_no));
    std::string_view key = TrimSpace(line.substr(0, eq));
    if (!ValidName(key)) return Fail(Errorf("env file line {}: invalid variable name", line_no));
    std::string_view raw = TrimSpace(line.substr(eq + 1));
    std::string value;
    if (!raw.empty() && (raw.front() == '\'' || raw.front() == '"')) {
      char q = raw.front();
      // A quoted value may run over several lines.
      size_t i = 1;
      std::string_view body = raw;
      bool closed = false;
      for (;;) {
        for (; i < body.size(); ++i) {
          char c = body[i];
          // Escapes work in double quotes only; in single quotes a backslash is an ordinary
          // character. An escape not listed below yields the character itself, which is how \"
          // puts a quote into the value. A backslash at the end of a line has nothing to escape
          // and is kept.
          if (q == '"' && c == '\\' && i + 1 < body.size()) {
            char n = body[++i];
            switch (n) {
              case 'n': value.push_back('\n'); break;
              case 't': value.push_back('\t'); break;
              case 'r': value.push_back('\r'); break;
              default: value.push_back(n); break;
            }
            continue;
          }
          if (c == q) {
            closed = true;
            break;
          }
          value.push_back(c);
        }
        if (closed) break;
        // Continue with the next physical line of the file.
        if (pos >= text.size()) return Fail(Errorf("env file line {}: unterminated quoted value", line_no));
        size_t next_end = text.find('\n', pos);
        if (next_end == std::string_view::npos) next_end = text.size();
        value.push_back('\n');
        body = text.substr(pos, next_end - pos);
        if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
        pos = next_end + 1;
        ++line_no;
        // A continuation line has no opening quote to skip, so scanning starts at its first
        // character.
        i = 0;
      }
      std::string_view after = TrimSpace(body.substr(i + 1));
      if (!after.empty() && after.front() != '#') {
        return Fail(Errorf("env file line {}: unexpected text after quoted value", line_no));
      }
    } else {
      // A hash needs a space before it to start a comment: "a#b" stays whole, "a #b" becomes "a".
      size_t hash = raw.find(" #");
      if (hash != std::string_view::npos) raw = TrimSpace(raw.substr(0, hash));
      value = std::string(raw);
    }
    out.emplace_back(std::string(key), std::move(value));
  }
  return out;
}

}  // namespace

Status LoadEnvFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open {}: no such file or unreadable", path));
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Fail(Errorf("read {}", path));
  auto entries = Parse(buf.str());
  if (!entries) return Fail(entries.error());
  // setenv does not overwrite here, so when the file repeats a name, its first entry wins.
  for (const auto& [k, v] : *entries) {
    // The process environment wins, even over an empty value it holds.
    ::setenv(k.c_str(), v.c_str(), 0);
  }
  return Ok();
}

}  // namespace cv::config
