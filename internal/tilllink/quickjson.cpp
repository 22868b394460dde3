#include "internal/tilllink/quickjson.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

#include "internal/base/text.h"

namespace cv::tilllink {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Whether any of the eight bytes ends a run of plain string text: a quote, a
// backslash, a control character or the start of a multi-byte character.
inline bool quickSpecial(uint64_t w) {
  auto zero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  return ((w & kHighs) | zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHighs)) != 0;
}

// Length of the UTF-8 character at p (RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF), 0 when the bytes there are not one.
size_t quickUTF8(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  auto cont = [&](size_t i, unsigned char lo, unsigned char hi) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

int quickHex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p; -1 when they are not.
int32_t quickHex4(const unsigned char* p, const unsigned char* end) {
  if (end - p < 4) return -1;
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = quickHex(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The text of a string already scanned as valid (without its quotes), its escapes resolved.
std::string unescapeScanned(std::string_view raw) {
  if (raw.find('\\') == std::string_view::npos) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const auto* end = p + raw.size();
  while (p < end) {
    if (*p != '\\') {
      out.push_back(static_cast<char>(*p++));
      continue;
    }
    unsigned char e = p[1];
    p += 2;
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t cp = static_cast<uint32_t>(quickHex4(p, end));
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t lo = static_cast<uint32_t>(quickHex4(p + 2, end));
          p += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        AppendRune(out, static_cast<char32_t>(cp));
        break;
      }
      default: out.push_back(static_cast<char>(e)); break;  // '"', '\\', '/'
    }
  }
  return out;
}

// One pass over JSON text. Every scan returns false both for text that is not
// JSON and for text it will not judge; canonical is cleared when the text of
// what was scanned differs from what the tree would write for it (space
// between tokens, an escape it would not use, a number it would spell
// otherwise, a key given twice).
class QuickJSON {
 public:
  explicit QuickJSON(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  static constexpr int kMaxDepth = 128;
  static constexpr int kMaxKeys = 32;  // keys per object checked for repeats

  bool space() {
    const unsigned char* from = p_;
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    return p_ != from;
  }
  void gap() {
    if (space()) canonical = false;
  }
  bool at(unsigned char c) const { return p_ < end_ && *p_ == c; }
  // After a member: 1 when another follows, 0 past the closing bracket, -1 when neither.
  int next(unsigned char close) {
    gap();
    if (at(',')) {
      ++p_;
      gap();
      return 1;
    }
    if (!at(close)) return -1;
    ++p_;
    return 0;
  }
  bool done() const { return p_ == end_; }
  const char* pos() const { return reinterpret_cast<const char*>(p_); }

  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number(nullptr);
    }
  }

  // At the opening quote; leaves p_ past the closing one.
  bool string() {
    ++p_;
    for (;;) {
      while (end_ - p_ >= 8) {
        uint64_t w;
        std::memcpy(&w, p_, 8);
        if (quickSpecial(w)) break;
        p_ += 8;
      }
      if (p_ == end_) return false;
      unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape()) return false;
        continue;
      }
      if (c < 0x20) return false;
      if (c < 0x80) {
        ++p_;
        continue;
      }
      size_t n = quickUTF8(p_, end_);
      if (n == 0) return false;
      p_ += n;
    }
  }

  // A number. With value, only an integer of at most 18 digits, which it
  // gets. A fraction or an exponent is checked to be a finite double, as the
  // parser requires.
  bool number(int64_t* value) {
    const unsigned char* start = p_;
    bool neg = at('-');
    if (neg) ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    const size_t digits = static_cast<size_t>(p_ - start) - (neg ? 1 : 0);
    bool integral = true;
    if (at('.')) {
      integral = false;
      ++p_;
      if (!digitsRun()) return false;
    }
    if (at('e') || at('E')) {
      integral = false;
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (!digitsRun()) return false;
    }
    if (!integral) {
      if (value) return false;
      canonical = false;
      double d = 0;
      auto r = std::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(p_), d);
      // Out of range either way (a double's overflow or underflow): the parser decides.
      return r.ec == std::errc() && r.ptr == reinterpret_cast<const char*>(p_) && std::isfinite(d);
    }
    if (digits > 18) {
      canonical = false;
      if (value) return false;
      return digits <= 300;  // what the parser reads as a double instead is still finite
    }
    if (neg && digits == 1 && start[1] == '0') canonical = false;  // "-0" is written back as 0
    if (value) {
      int64_t v = 0;
      for (const unsigned char* d = start + (neg ? 1 : 0); d < p_; ++d) v = v * 10 + (*d - '0');
      *value = neg ? -v : v;
    }
    return true;
  }

  // The frame's top object, member by member: the envelope's fields as the
  // tree gives them (the last of a repeated key wins; a field of another
  // type is left empty), and whether its payload's text is as the tree writes it.
  bool envelope(Envelope& out) {
    space();
    if (!at('{')) return false;
    ++p_;
    space();
    std::string id, type, reply_to;
    std::optional<std::string_view> payload;  // the text of the last payload, none when null
    bool payload_canonical = true;
    int64_t version = 0;
    if (at('}')) return false;  // no id and no type: the full decode words the error
    for (;;) {
      if (!at('"')) return false;
      const char* k = pos() + 1;
      if (!string()) return false;
      std::string_view key(k, static_cast<size_t>(pos() - 1 - k));
      std::string unescaped;
      if (key.find('\\') != std::string_view::npos) {
        unescaped = unescapeScanned(key);
        key = unescaped;
      }
      space();
      if (!at(':')) return false;
      ++p_;
      space();
      const char* v = pos();
      std::string* text = key == "id" ? &id : key == "type" ? &type : key == "reply_to" ? &reply_to : nullptr;
      if (text && at('"')) {
        if (!string()) return false;
        *text = unescapeScanned(std::string_view(v + 1, static_cast<size_t>(pos() - 1 - (v + 1))));
      } else if (text) {
        if (!value(1)) return false;
        text->clear();
      } else if (key == "payload") {
        canonical = true;
        if (!value(1)) return false;
        std::string_view t(v, static_cast<size_t>(pos() - v));
        payload = t == "null" ? std::nullopt : std::optional<std::string_view>(t);
        payload_canonical = canonical;
      } else if (key == "v" && (at('-') || (p_ < end_ && *p_ >= '0' && *p_ <= '9'))) {
        if (!number(&version)) return false;
      } else if (key == "v") {
        if (!value(1)) return false;
        version = 0;
      } else if (!value(1)) {
        return false;
      }
      int more = next('}');
      if (more < 0) return false;
      if (more == 0) break;
    }
    space();
    // The tree reads the version as an int, as a cast would.
    if (!done() || !payload_canonical || id.empty() || type.empty() || static_cast<int>(version) != 1) return false;
    out.v = 1;
    out.id = std::move(id);
    out.type = std::move(type);
    out.reply_to = std::move(reply_to);
    if (payload) {
      out.payload = std::string(*payload);
    } else {
      out.payload.reset();
    }
    return true;
  }

  bool canonical = true;

 private:
  bool digitsRun() {
    const unsigned char* from = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != from;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  bool escape() {
    if (end_ - p_ < 2) return false;
    unsigned char e = p_[1];
    switch (e) {
      case '"':
      case '\\':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p_ += 2;
        return true;
      case '/':
        canonical = false;
        p_ += 2;
        return true;
      case 'u': {
        int32_t cp = quickHex4(p_ + 2, end_);
        if (cp < 0) return false;
        bool upper = false;
        for (int i = 2; i < 6; ++i) upper |= p_[i] >= 'A' && p_[i] <= 'F';
        p_ += 6;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
          int32_t lo = quickHex4(p_ + 2, end_);
          if (lo < 0xDC00 || lo > 0xDFFF) return false;
          p_ += 6;
          canonical = false;
          return true;
        }
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        // The tree writes only the control characters without a short escape as \u00xx.
        bool written = cp < 0x20 && cp != '\b' && cp != '\t' && cp != '\n' && cp != '\f' && cp != '\r' && !upper;
        if (!written) canonical = false;
        return true;
      }
      default:
        return false;
    }
  }

  // Past an opening bracket; empty when the closing one follows at once.
  bool open(int depth, unsigned char close, bool& empty) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    gap();
    empty = at(close);
    if (empty) ++p_;
    return true;
  }

  bool object(int depth) {
    bool empty;
    if (!open(depth, '}', empty)) return false;
    if (empty) return true;
    std::string_view keys[kMaxKeys];
    int n = 0;
    for (;;) {
      if (!at('"')) return false;
      const char* k = pos() + 1;
      if (!string()) return false;
      std::string_view key(k, static_cast<size_t>(pos() - 1 - k));
      // Escapes as the tree writes them are one spelling per key, so equal
      // texts are equal keys; other escapes have already cleared canonical.
      if (canonical) {
        if (n == kMaxKeys) {
          canonical = false;
        } else {
          for (int i = 0; i < n; ++i) {
            if (keys[i] == key) canonical = false;
          }
          keys[n++] = key;
        }
      }
      gap();
      if (!at(':')) return false;
      ++p_;
      gap();
      if (!value(depth + 1)) return false;
      if (int more = next('}'); more <= 0) return more == 0;
    }
  }

  bool array(int depth) {
    bool empty;
    if (!open(depth, ']', empty)) return false;
    if (empty) return true;
    for (;;) {
      if (!value(depth + 1)) return false;
      if (int more = next(']'); more <= 0) return more == 0;
    }
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

}  // namespace

bool quickAccept(std::string_view text) {
  QuickJSON s(text);
  s.space();
  if (!s.value(0)) return false;
  s.space();
  return s.done();
}

bool quickEnvelope(std::string_view frame, Envelope& out) {
  QuickJSON s(frame);
  return s.envelope(out);
}

bool quickQuote(std::string_view s, std::string& out) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (quickSpecial(w)) return false;
    p += 8;
  }
  for (; p < end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  out.push_back('"');
  out.append(s);
  out.push_back('"');
  return true;
}

}  // namespace cv::tilllink
