#include "internal/base/base64.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>

namespace cv {

namespace {

constexpr std::array<int8_t, 256> sextets(bool url) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (size_t i = 0; i < kStd.size(); ++i) t[static_cast<unsigned char>(kStd[i])] = static_cast<int8_t>(i);
  t[static_cast<unsigned char>(url ? '-' : '+')] = 62;
  t[static_cast<unsigned char>(url ? '_' : '/')] = 63;
  return t;
}

constexpr auto kStdSextets = sextets(false);
constexpr auto kURLSextets = sextets(true);

}  // namespace

std::string Base64Encode(std::string_view bytes, Base64Form form) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  // OpenSSL writes the padded standard form (and a NUL, hence the extra byte).
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  if (form.pad == Base64Form::Pad::kNone) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  if (form.url) {
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return out;
}

namespace {

// Appends the bytes of text to out; false at the first flaw.
template <class Out>
bool decode(std::string_view text, Base64Form form, Out& out) {
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad > 0) {
    if (form.pad == Base64Form::Pad::kNone || text.size() % 4 != 0) return false;
    text.remove_suffix(pad);
  } else if (form.pad == Base64Form::Pad::kRequired && text.size() % 4 != 0) {
    return false;
  }
  // One character left over carries less than a byte.
  if (text.size() % 4 == 1) return false;
  // Padding stands only for what the last quantum lacks.
  if (pad > 0 && pad != 4 - text.size() % 4) return false;
  const auto& table = form.url ? kURLSextets : kStdSextets;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<typename Out::value_type>((acc >> bits) & 0xff));
    }
  }
  const bool ok = !form.canonical || bits == 0 || (acc & ((1u << bits) - 1)) == 0;
  acc = 0;
  return ok;
}

}  // namespace

std::optional<std::string> Base64Decode(std::string_view text, Base64Form form) {
  std::string out;
  if (!decode(text, form, out)) return std::nullopt;
  return out;
}

bool Base64DecodeInto(std::string_view text, std::vector<unsigned char>& out, Base64Form form) {
  OPENSSL_cleanse(out.data(), out.size());
  out.clear();
  // Reserved up front, so no growth leaves a copy of the bytes behind.
  out.reserve(text.size() / 4 * 3 + 3);
  if (decode(text, form, out)) return true;
  OPENSSL_cleanse(out.data(), out.size());
  out.clear();
  return false;
}

}  // namespace cv
