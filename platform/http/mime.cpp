/*
 * Parses a media type with its parameters, such as "text/html; charset=utf-8", into a lower-cased
 * type and a map of parameters. The helpers take the remaining text by reference and cut off what
 * they read, so the main loop is done when nothing remains. Extended parameters are collected
 * apart and merged at the end, so their position in the text doesn't matter. An error returns no
 * partial result.
 */
#include "platform/http/mime.h"

#include "platform/http/text.h"
#include "platform/http/values.h"

namespace cv::http {

namespace {

void SkipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// Gives an empty view, and consumes nothing, when the text doesn't start with a token character;
// callers check for that.
std::string_view ConsumeToken(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && IsTokenChar(s[i])) ++i;
  std::string_view tok = s.substr(0, i);
  s.remove_prefix(i);
  return tok;
}

// A quoted "" is a valid empty value, while an unquoted value needs at least one character. On a
// missing closing quote the result is false and out holds the text read so far.
bool ConsumeValue(std::string_view& s, std::string& out) {
  if (s.empty()) return false;
  if (s.front() != '"') {
    std::string_view tok = ConsumeToken(s);
    if (tok.empty()) return false;
    out = std::string(tok);
    return true;
  }
  s.remove_prefix(1);
  out.clear();
  while (!s.empty()) {
    char c = s.front();
    s.remove_prefix(1);
    if (c == '"') return true;
    // Browsers send a file's Windows path with single backslashes; only a
    // backslash before a quote or backslash escapes.
    if (c == '\\' && !s.empty() && (s.front() == '"' || s.front() == '\\')) {
      // So "C:\temp" keeps its backslash, and \" yields a bare quote that doesn't end the value.
      c = s.front();
      s.remove_prefix(1);
    }
    out += c;
  }
  return false;
}

}  // namespace

Result<MediaType> ParseMediaType(std::string_view v) {
  MediaType mt;
  size_t semi = v.find(';');
  std::string_view base = TrimOWS(v.substr(0, semi));
  {
    std::string_view b = base;
    std::string_view major = ConsumeToken(b);
    if (major.empty()) return Fail(Error("mime: no media type"));
    // A lone token such as "text" is accepted; "text/" and "text/html x" are not.
    if (!b.empty()) {
      if (b.front() != '/') return Fail(Error("mime: expected slash after first token"));
      b.remove_prefix(1);
      std::string_view minor = ConsumeToken(b);
      if (minor.empty() || !b.empty()) return Fail(Error("mime: expected token after slash"));
    }
  }
  mt.type = ToLowerASCII(base);
  // Keeps the leading ";", so each round of the loop can expect one.
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : v.substr(semi);
  std::map<std::string, std::string, std::less<>> extended;
  while (true) {
    SkipSpace(rest);
    if (rest.empty()) break;
    // Reached by stray text after a value, as in "a=b c".
    if (rest.front() != ';') return Fail(Error("mime: invalid media parameter"));
    rest.remove_prefix(1);
    SkipSpace(rest);
    if (rest.empty()) break;  // a trailing ";" is allowed
    std::string name = ToLowerASCII(ConsumeToken(rest));
    SkipSpace(rest);
    if (name.empty() || rest.empty() || rest.front() != '=') return Fail(Error("mime: invalid media parameter"));
    rest.remove_prefix(1);
    SkipSpace(rest);
    std::string value;
    if (!ConsumeValue(rest, value)) return Fail(Error("mime: invalid media parameter"));
    // "filename*" is stored as "filename"; a name that is just "*" stays a plain parameter.
    if (name.size() > 1 && name.back() == '*') {
      // RFC 2231 extended value: charset'language'percent-encoded.
      name.pop_back();
      // In UTF-8'en'na%C3%AFve the quotes are at 5 and 8: the charset is what precedes the first,
      // the language between them is ignored, and the rest decodes to "naïve".
      size_t q1 = value.find('\'');
      size_t q2 = q1 == std::string::npos ? q1 : value.find('\'', q1 + 1);
      if (q2 == std::string::npos) return Fail(Error("mime: invalid media parameter"));
      std::string charset = ToLowerASCII(value.substr(0, q1));
      auto decoded = PathUnescape(std::string_view(value).substr(q2 + 1));
      if (!decoded || (charset != "utf-8" && charset != "us-ascii")) {
        return Fail(Error("mime: invalid media parameter"));
      }
      // Duplicates are checked within each form, so "filename" and "filename*" may appear together
      // but neither may appear twice.
      if (!extended.emplace(std::move(name), std::move(*decoded)).second) {
        return Fail(Error("mime: duplicate parameter name"));
      }
      continue;
    }
    if (mt.params.count(name)) return Fail(Error("mime: duplicate parameter name"));
    mt.params.emplace(std::move(name), std::move(value));
  }
  // The extended form of a parameter wins over its plain form.
  for (auto& [k, val] : extended) mt.params[k] = std::move(val);
  return mt;
}

}  // namespace cv::http
