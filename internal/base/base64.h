#pragma once
// Base64 (RFC 4648): the standard alphabet padded to whole quanta, the same
// without padding, and the URL-safe alphabet without padding. Decoding is
// strict: only the form's own alphabet, padding exactly where the form wants
// it, and the unused low bits of the last character zero, so one byte string
// has one text. Pure; safe from any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

struct Base64Form {
  enum class Pad { kRequired, kNone, kOptional };
  bool url = false;  // "-" and "_" in place of "+" and "/"
  Pad pad = Pad::kRequired;
  // Whether stray bits below the last whole byte are refused; a decoder of
  // texts stored by other programs may let them pass.
  bool canonical = true;
};
inline constexpr Base64Form kBase64Std{};
inline constexpr Base64Form kBase64Raw{.pad = Base64Form::Pad::kNone};
inline constexpr Base64Form kBase64URL{.url = true, .pad = Base64Form::Pad::kNone};

// Encodes with padding when the form requires or allows it.
std::string Base64Encode(std::string_view bytes, Base64Form form = kBase64Std);
inline std::string Base64Encode(std::span<const unsigned char> bytes, Base64Form form = kBase64Std) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), form);
}
// The bytes of text, or none when it is not of the form.
std::optional<std::string> Base64Decode(std::string_view text, Base64Form form = kBase64Std);
// The same into out, for key material whose every copy the caller wipes: a
// text that is not of the form leaves out empty and nothing of it behind.
bool Base64DecodeInto(std::string_view text, std::vector<unsigned char>& out, Base64Form form = kBase64Std);

}  // namespace cv
