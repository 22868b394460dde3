#include "internal/logging/redact.h"

#include <re2/re2.h>

#include <optional>
#include <vector>

#include "internal/base/text.h"
#include "internal/base/time.h"

namespace cv::logging {

namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

// Every pattern runs on RE2: matching stays linear in the line's length
// whatever the line holds, which matters because every log line passes all of
// them. Latin-1 mode makes each byte one character, so invalid UTF-8 in a line
// can neither stop a match nor be folded into an ASCII letter.
RE2::Options PatternOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

struct Patterns {
  RE2 jwt{R"(\beyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{5,})", PatternOptions()};
  RE2 auth{R"((?i)\b(bearer|basic)(\s+)[A-Za-z0-9._~+/=-]+)", PatternOptions()};
  RE2 userinfo{R"((?i)\b([a-z][a-z0-9+.-]*://)[^/\s:@]+:[^/\s@]+@)", PatternOptions()};
  // The key with its quotes, separator and white space; the value after it is
  // read by hand (SecretValueEnd), which spares the engine the submatch work on
  // values that may run for the whole line.
  RE2 secret_key{
      R"((?i)["']?(?:)"
      R"([a-z0-9_.-]*(?:token|secret|password|passwd|api[_-]?key|authorization|cookie|credential|private[_-]?key)[a-z0-9_.-]*)"
      R"(|(?:\bpin|[a-z0-9.-]*[_-]pin)(?:[_-][a-z0-9_.-]*)?)"
      R"(|\bpwd)"
      R"(|\b(?:otp|totp|hotp)(?:[_-][a-z0-9_.-]*)?)"
      R"(|\b(?:cv[_-])?session(?:[_-]?id)?)"
      R"(|[?&]code)"
      R"(|\b(?:auth|authorization|pairing|redeem|device|user|verification|recovery|reset)_code\b)"
      R"()["']?\s*[:=]\s*)",
      PatternOptions()};
  RE2 long_run{R"([A-Za-z0-9_+-]{32,})", PatternOptions()};
  RE2 uuid{R"([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})", PatternOptions()};
  RE2 digit_run{R"(\b\d+(?:[ -]\d+)*\b)", PatternOptions()};
};

const Patterns& P() {
  static const Patterns* p = new Patterns();
  return *p;
}
// Compiled when the program loads, not on the first log line.
[[maybe_unused]] const Patterns& kCompiledAtLoad = P();

size_t Offset(std::string_view text, const re2::StringPiece& piece) {
  return static_cast<size_t>(piece.data() - text.data());
}

// Calls replace for every non-overlapping match, left to right. replace appends
// the match's replacement to out. Returns nothing when nothing matched, so an
// untouched line is never copied.
template <class F>
std::optional<std::string> ReplaceEach(const RE2& re, std::string_view text, F&& replace) {
  constexpr int kMaxGroups = 3;
  re2::StringPiece m[kMaxGroups + 1];
  const int n = std::min(re.NumberOfCapturingGroups(), kMaxGroups) + 1;
  std::optional<std::string> out;
  size_t pos = 0;
  size_t copied = 0;
  while (pos < text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, m, n)) {
    size_t start = Offset(text, m[0]);
    size_t end = start + m[0].size();
    if (!out) {
      out.emplace();
      out->reserve(text.size() + 16);
    }
    out->append(text.substr(copied, start - copied));
    replace(m, *out);
    copied = end;
    // None of the patterns matches the empty text; the guard keeps the loop finite anyway.
    pos = end > start ? end : end + 1;
  }
  if (out) out->append(text.substr(std::min(copied, text.size())));
  return out;
}

void ApplyRule(std::string& s, std::optional<std::string> replaced) {
  if (replaced) s = std::move(*replaced);
}

bool EndsUnquotedValue(char c) {
  switch (c) {
    case '\t': case '\n': case '\f': case '\r': case ' ':
    case ',': case ';': case '&': case '"': case '\'': case '}': case ']':
      return true;
    default:
      return false;
  }
}

// Where the value that starts at from ends: a double-quoted text, a
// single-quoted text, or a run of characters that end no unquoted value.
// npos when no value starts there.
size_t SecretValueEnd(std::string_view text, size_t from) {
  if (from >= text.size()) return std::string_view::npos;
  char c = text[from];
  if (c == '"' || c == '\'') {
    size_t close = text.find(c, from + 1);
    return close == std::string_view::npos ? close : close + 1;
  }
  size_t end = from;
  while (end < text.size() && !EndsUnquotedValue(text[end])) ++end;
  return end > from ? end : std::string_view::npos;
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool EqualFoldWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// A bare word after a colon and a blank is the start of a sentence, not a
// credential: an error wrapped under a context that names a secret-looking
// thing ("insert session: database or disk is full"). Every secret the till
// holds (PINs, codes, tokens, keys) carries digits or other characters, and
// quoted or "key=value" forms are masked whatever their value. The scheme
// words of an Authorization header announce the credential that follows and
// go with it.
bool ProseAfterColon(std::string_view key_part, std::string_view value) {
  size_t sep = key_part.find_last_not_of(" \t\n\v\f\r");
  if (sep == std::string_view::npos || key_part[sep] != ':' || sep + 1 == key_part.size()) return false;
  for (char c : value) {
    if (!IsLetter(c)) return false;
  }
  return !EqualFoldWord(value, "bearer") && !EqualFoldWord(value, "basic");
}

// Every key of a secret-looking key and value pair keeps its key part; the
// value, quotes included, becomes the replacement. A value that already is the
// replacement (unquoted, it stops before the closing bracket) stays, so that a
// redacted line redacts to itself.
std::optional<std::string> RedactSecretValues(std::string_view text) {
  std::optional<std::string> out;
  re2::StringPiece m;
  size_t pos = 0;
  size_t copied = 0;
  while (pos < text.size() && P().secret_key.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t value_start = Offset(text, m) + m.size();
    size_t value_end = SecretValueEnd(text, value_start);
    // Without a value no pair starts anywhere in this key either: every key
    // that starts inside it runs to the same separator.
    pos = value_end == std::string_view::npos ? value_start : value_end;
    if (value_end == std::string_view::npos) continue;
    std::string_view value = text.substr(value_start, value_end - value_start);
    if (value == kRedacted || value == kRedacted.substr(0, kRedacted.size() - 1)) continue;
    if (ProseAfterColon(std::string_view(m.data(), m.size()), value)) continue;
    if (!out) {
      out.emplace();
      out->reserve(text.size() + 16);
    }
    out->append(text.substr(copied, value_start - copied));
    out->append(kRedacted);
    copied = value_end;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

// A long run is a token when switching between letters and digits at least four
// times, and when it is more than identifiers: with its UUIDs taken out, at
// least 32 characters remain.
bool LooksLikeToken(std::string_view run) {
  int changes = 0;
  int last = 0;  // 0 none yet, 1 digit, 2 letter
  for (char c : run) {
    int cls = IsDigit(c) ? 1 : IsLetter(c) ? 2 : 0;
    if (cls == 0) continue;
    if (last != 0 && cls != last) ++changes;
    last = cls;
  }
  if (changes < 4) return false;
  std::string rest(run);
  RE2::GlobalReplace(&rest, P().uuid, "");
  return rest.size() >= 32;
}

// A SHA-256 digest written as one ("sha256:" and 64 hex digits, as package
// checksums are logged): it names a file's contents and gives no one access.
bool LabelledDigest(std::string_view text, size_t at, std::string_view run) {
  constexpr std::string_view kLabel = "sha256:";
  if (run.size() != 64 || at < kLabel.size()) return false;
  for (char c : run) {
    if (!IsDigit(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  // Directly after the label, itself not the tail of a longer word.
  const size_t label = at - kLabel.size();
  if (!EqualFoldWord(text.substr(label, kLabel.size()), kLabel)) return false;
  return label == 0 || !(IsLetter(text[label - 1]) || IsDigit(text[label - 1]));
}

int Two(std::string_view s, size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

// The "20060102-150405" stamp of backup and export file names.
bool IsDateTimeStamp(std::string_view s) {
  if (s.size() != 15 || s.substr(0, 2) != "20" || s[8] != '-') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i != 8 && !IsDigit(s[i])) return false;
  }
  int year = Two(s, 0) * 100 + Two(s, 2);
  int month = Two(s, 4), day = Two(s, 6);
  int hour = Two(s, 9), minute = Two(s, 11), second = Two(s, 13);
  return ValidDate(year, month, day) && hour <= 23 && minute <= 59 && second <= 59;
}

bool IsCardNumber(std::string_view s) {
  if (IsDateTimeStamp(s)) return false;
  char sep = 0;
  int digits = 0;
  for (char c : s) {
    if (IsDigit(c)) {
      ++digits;
    } else if (sep == 0) {
      sep = c;
    } else if (c != sep) {
      return false;
    }
  }
  if (digits < 13 || digits > 19) return false;
  char first = s.front();
  if (first < '2' || first > '6') return false;
  int sum = 0;
  bool twice = false;
  for (size_t i = s.size(); i-- > 0;) {
    if (!IsDigit(s[i])) continue;
    int d = s[i] - '0';
    if (twice) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

struct Range {
  size_t start, end;
};

// Card numbers inside one run of digit groups. Each starting group is tried
// with at most 19 digits' worth of groups after it, so the work per group is
// bounded and a long run costs time linear in its length.
void FindCards(std::string_view text, size_t run_start, size_t run_end, std::vector<Range>& masked) {
  std::vector<Range> groups;
  for (size_t i = run_start; i < run_end;) {
    size_t j = i;
    while (j < run_end && IsDigit(text[j])) ++j;
    groups.push_back({i, j});
    i = j + 1;  // past the single separator
  }
  for (size_t g = 0; g < groups.size();) {
    size_t total = 0;
    std::optional<size_t> best;
    for (size_t h = g; h < groups.size(); ++h) {
      total += groups[h].end - groups[h].start;
      if (total > 19) break;
      if (total >= 13 && IsCardNumber(text.substr(groups[g].start, groups[h].end - groups[g].start))) best = h;
    }
    if (best) {
      masked.push_back({groups[g].start, groups[*best].end});
      g = *best + 1;
    } else {
      ++g;
    }
  }
}

std::optional<std::string> RedactCards(std::string_view text) {
  std::vector<Range> masked;
  re2::StringPiece m;
  size_t pos = 0;
  while (pos < text.size() && P().digit_run.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = Offset(text, m);
    size_t end = start + m.size();
    FindCards(text, start, end, masked);
    pos = end > start ? end : end + 1;
  }
  if (masked.empty()) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (const Range& r : masked) {
    out.append(text.substr(copied, r.start - copied));
    out.append(kRedacted);
    copied = r.end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string RedactOnce(std::string_view line) {
  const Patterns& p = P();
  std::string s(line);
  // 1. Signed web tokens.
  ApplyRule(s, ReplaceEach(p.jwt, s, [](const re2::StringPiece*, std::string& out) { out.append(kRedacted); }));
  // 2. Bearer and basic credentials: the word and its white space stay.
  ApplyRule(s, ReplaceEach(p.auth, s, [](const re2::StringPiece* m, std::string& out) {
              out.append(m[1].data(), m[1].size());
              out.append(m[2].data(), m[2].size());
              out.append(kRedacted);
            }));
  // 3. User and password in URLs: scheme, "@" and host stay.
  ApplyRule(s, ReplaceEach(p.userinfo, s, [](const re2::StringPiece* m, std::string& out) {
              out.append(m[1].data(), m[1].size());
              out.append(kRedacted);
              out.push_back('@');
            }));
  // 4. Values of secret-looking keys.
  ApplyRule(s, RedactSecretValues(s));
  // 5. Card numbers, before the token-like runs: a card masked inside a run
  // changes what is left of the run, so the run is judged afterwards; the
  // other way round a second pass could find a token the first one let pass.
  ApplyRule(s, RedactCards(s));
  // 6. Long token-like runs, but for a digest that says it is one.
  ApplyRule(s, ReplaceEach(p.long_run, s, [&s](const re2::StringPiece* m, std::string& out) {
              std::string_view run(m[0].data(), m[0].size());
              if (LooksLikeToken(run) && !LabelledDigest(s, Offset(s, m[0]), run)) {
                out.append(kRedacted);
              } else {
                out.append(run);
              }
            }));
  return s;
}

// A rule's mask can change what another rule sees (a password masked in a key's
// value leaves a URL's user info in plain sight), so the rules run again until
// the line stays as it is. Lines without a secret take one pass.
constexpr int kMaxPasses = 4;

}  // namespace

std::string Redact(std::string_view line) {
  std::string s = RedactOnce(line);
  if (s == line) return s;
  for (int pass = 1; pass < kMaxPasses; ++pass) {
    std::string again = RedactOnce(s);
    if (again == s) break;
    s = std::move(again);
  }
  return s;
}

}  // namespace cv::logging
