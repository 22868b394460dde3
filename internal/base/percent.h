#pragma once
// Percent-encoding (RFC 3986, section 2.1): the one encoder behind every URL,
// form body and header value the program writes with escapes. Encodings
// differ only in which bytes they keep as they are and in how they write a
// space; every other byte becomes "%XX" with upper-case hex digits. Pure;
// safe from any thread.

#include <array>
#include <string>
#include <string_view>

namespace cv {

// The bytes an encoding keeps as they are, and how it writes a space.
class PercentEncoding {
 public:
  // Keeps RFC 3986's unreserved bytes (ASCII letters, digits and "-._~") and
  // those of also; a space is "+" when space_as_plus is set, else "%20".
  constexpr explicit PercentEncoding(std::string_view also = {}, bool space_as_plus = false)
      : space_as_plus_(space_as_plus) {
    for (int c = 0; c < 256; ++c) {
      keep_[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~';
    }
    for (char c : also) keep_[static_cast<unsigned char>(c)] = true;
  }
  // Keeps every ASCII byte and encodes only the bytes from 0x80 up: a URL
  // made ASCII for a header without touching its structure or its escapes.
  static constexpr PercentEncoding NonASCIIOnly() {
    PercentEncoding e;
    for (int c = 0; c < 0x80; ++c) e.keep_[c] = true;
    return e;
  }

  constexpr bool Keeps(unsigned char c) const { return keep_[c]; }
  // Whether the eight bytes at p are all kept.
  bool KeepsAll8(const unsigned char* p) const {
    return keep_[p[0]] & keep_[p[1]] & keep_[p[2]] & keep_[p[3]] & keep_[p[4]] & keep_[p[5]] & keep_[p[6]] & keep_[p[7]];
  }
  constexpr bool SpaceAsPlus() const { return space_as_plus_; }

 private:
  std::array<bool, 256> keep_{};
  bool space_as_plus_ = false;
};

// A value that stays one URL component whatever decodes it (a query value,
// a path segment, a data: URL): only the unreserved bytes kept, a space as
// "%20".
inline constexpr PercentEncoding kURLComponent{};
// The HTML form encoding (application/x-www-form-urlencoded) of a key or a
// value: the unreserved bytes kept, a space as "+". Read back as a space only
// by a query or form parser.
inline constexpr PercentEncoding kFormComponent{{}, true};
// A path segment as RFC 3986 allows it ("pchar"): the unreserved bytes, the
// sub-delimiters "!$&'()*+,;=" and ":" and "@" kept.
inline constexpr PercentEncoding kPathSegment{"!$&'()*+,;=:@"};
// A path segment that keeps only what no server reads as a separator: the
// unreserved bytes and "$&+:=@" ("/", ";", ",", "?" and "!'()*" encoded).
inline constexpr PercentEncoding kPlainPathSegment{"$&+:=@"};

// Appends s encoded to out.
void AppendPercentEncoded(std::string& out, std::string_view s, const PercentEncoding& encoding = kURLComponent);
// s encoded.
std::string PercentEncode(std::string_view s, const PercentEncoding& encoding = kURLComponent);

}  // namespace cv
