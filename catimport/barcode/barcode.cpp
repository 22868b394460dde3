#include "catimport/barcode/barcode.h"

#include <algorithm>

#include <fmt/format.h>

namespace cv::barcode {

namespace {

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The GS1 check digit over the data digits (all but the last), weighted 3, 1,
// 3, ... from the rightmost data digit leftwards.
char gs1CheckDigit(std::string_view data) {
  int sum = 0;
  int weight = 3;
  for (size_t i = data.size(); i-- > 0;) {
    sum += (data[i] - '0') * weight;
    weight = weight == 3 ? 1 : 3;
  }
  return static_cast<char>('0' + (10 - sum % 10) % 10);
}

// Exactly N ASCII digits whose last is the GS1 check digit of the others, in
// one pass: with the check digit itself weighted 1 the weighted sum of a
// valid code is a multiple of ten. Every code a till scans or a file names
// goes through this, most of them of GS1 length.
template <size_t N>
bool plainGS1(std::string_view code) {
  if (code.size() != N) return false;
  unsigned sum = 0;
  for (size_t i = 0; i < N; ++i) {
    const unsigned d = static_cast<unsigned char>(code[i]) - unsigned{'0'};
    if (d > 9) return false;
    sum += (N - i) % 2 == 0 ? 3 * d : d;
  }
  return sum % 10 == 0;
}

Decoded keyed(std::string_view id, std::string_view key) {
  Decoded d;
  d.SymbologyID = std::string(id);
  d.LookupKey = std::string(key);
  return d;
}

// A plain kind's reading: the code itself is the key.
std::optional<Decoded> plainKey(bool accepted, std::string_view id, std::string_view code) {
  if (!accepted) return std::nullopt;
  return keyed(id, code);
}

bool acceptsEAN13(std::string_view c) { return plainGS1<13>(c); }
bool acceptsEAN8(std::string_view c) { return plainGS1<8>(c); }
bool acceptsUPCA(std::string_view c) { return plainGS1<12>(c); }
bool acceptsGTIN14(std::string_view c) { return plainGS1<14>(c); }
std::optional<Decoded> parseEAN13(std::string_view c) { return plainKey(acceptsEAN13(c), "EAN13", c); }
std::optional<Decoded> parseEAN8(std::string_view c) { return plainKey(acceptsEAN8(c), "EAN8", c); }
std::optional<Decoded> parseUPCA(std::string_view c) { return plainKey(acceptsUPCA(c), "UPCA", c); }
std::optional<Decoded> parseGTIN14(std::string_view c) { return plainKey(acceptsGTIN14(c), "GTIN14", c); }

// The UPC-A form of an eight-digit UPC-E code, by its last payload digit.
std::string upcEToUPCA(std::string_view e) {
  std::string a;
  a.reserve(12);
  char d6 = e[6];
  a += e.substr(0, 3);
  if (d6 <= '2') {
    a += d6;
    a += "0000";
    a += e.substr(3, 3);
  } else if (d6 == '3') {
    a += e[3];
    a += "00000";
    a += e.substr(4, 2);
  } else if (d6 == '4') {
    a += e.substr(3, 2);
    a += "00000";
    a += e[5];
  } else {
    a += e.substr(3, 3);
    a += "0000";
    a += d6;
  }
  a += e[7];
  return a;
}

bool acceptsUPCE(std::string_view code) {
  if (code.size() != 8 || !allDigits(code) || (code[0] != '0' && code[0] != '1')) return false;
  return plainGS1<12>(upcEToUPCA(code));
}

bool acceptsCode128(std::string_view code) {
  if (code.empty()) return false;
  for (char c : code) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) return false;
  }
  return true;
}

bool acceptsCode39(std::string_view code) {
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%";
  if (code.empty()) return false;
  for (char c : code) {
    if (kAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool acceptsInternalPLU(std::string_view code) { return !code.empty(); }

std::optional<Decoded> parseUPCE(std::string_view c) { return plainKey(acceptsUPCE(c), "UPCE", c); }
std::optional<Decoded> parseCode128(std::string_view c) { return plainKey(acceptsCode128(c), "CODE128", c); }
std::optional<Decoded> parseCode39(std::string_view c) { return plainKey(acceptsCode39(c), "CODE39", c); }
std::optional<Decoded> parseInternalPLU(std::string_view c) { return plainKey(acceptsInternalPLU(c), "INTERNAL_PLU", c); }

// A scale label's key: its first seven digits, the value and check digit
// places zeroed, so every label of one article finds the same item.
std::string scaleKey(std::string_view code) { return std::string(code.substr(0, 7)) + "000000"; }

int valueDigits(std::string_view code) {
  int v = 0;
  for (char c : code.substr(7, 5)) v = v * 10 + (c - '0');
  return v;
}

// The prefix first: most codes are no label, and it costs less than the sum.
bool acceptsEAN13WeightPrefix2x(std::string_view code) {
  return code.size() == 13 && code[0] == '2' && plainGS1<13>(code);
}
bool acceptsEAN13PricePrefix02(std::string_view code) {
  return code.size() == 13 && code[0] == '0' && code[1] == '2' && plainGS1<13>(code);
}

std::optional<Decoded> parseEAN13WeightPrefix2x(std::string_view code) {
  if (!acceptsEAN13WeightPrefix2x(code)) return std::nullopt;
  int grams = valueDigits(code);
  Decoded d = keyed("EAN13_WEIGHT_PREFIX2X", scaleKey(code));
  d.HasEmbeddedWeight = true;
  d.EmbeddedWeight = fmt::format("{}.{:03}", grams / 1000, grams % 1000);
  return d;
}

std::optional<Decoded> parseEAN13PricePrefix02(std::string_view code) {
  if (!acceptsEAN13PricePrefix02(code)) return std::nullopt;
  Decoded d = keyed("EAN13_PRICE_PREFIX02", scaleKey(code));
  d.HasEmbeddedPrice = true;
  d.EmbeddedPriceMinor = valueDigits(code);
  return d;
}

bool enabledIn(std::span<const std::string> enabled, const std::string& id) {
  return std::find(enabled.begin(), enabled.end(), id) != enabled.end();
}

}  // namespace

Registry Default() {
  struct Row {
    const char* id;
    bool embeds;
    AcceptFunc accepts;
    ParseFunc parse;
  };
  static constexpr Row kRows[] = {
      {"EAN13", false, acceptsEAN13, parseEAN13},
      {"EAN8", false, acceptsEAN8, parseEAN8},
      {"UPCA", false, acceptsUPCA, parseUPCA},
      {"UPCE", false, acceptsUPCE, parseUPCE},
      {"GTIN14", false, acceptsGTIN14, parseGTIN14},
      {"CODE128", false, acceptsCode128, parseCode128},
      {"CODE39", false, acceptsCode39, parseCode39},
      {"INTERNAL_PLU", false, acceptsInternalPLU, parseInternalPLU},
      {"EAN13_WEIGHT_PREFIX2X", true, acceptsEAN13WeightPrefix2x, parseEAN13WeightPrefix2x},
      {"EAN13_PRICE_PREFIX02", true, acceptsEAN13PricePrefix02, parseEAN13PricePrefix02},
  };
  std::vector<Symbology> entries;
  entries.reserve(std::size(kRows));
  for (const Row& r : kRows) {
    entries.push_back(Symbology{r.id, std::string("barcode.symbology.") + r.id, r.embeds, r.parse, r.accepts});
  }
  return Registry(std::move(entries));
}

const Registry& Shared() {
  static const Registry* shared = new Registry(Default());
  return *shared;
}

std::optional<Decoded> Registry::Match(std::span<const std::string> enabled, std::string_view code) const {
  if (code.empty() || enabled.empty()) return std::nullopt;
  // A scale label is also a valid EAN-13: read as a label whenever that kind
  // is enabled, so the weight or price in it is never lost.
  for (bool tier : {true, false}) {
    for (const Symbology& s : entries_) {
      if (s.embedsData != tier || !enabledIn(enabled, s.ID)) continue;
      if (auto d = s.Parse(code)) return d;
    }
  }
  return std::nullopt;
}

std::optional<std::string> Registry::ScaleLabelKey(std::span<const std::string> enabled, std::string_view code) const {
  if (code.empty()) return std::nullopt;
  // Most codes are no label at all, which Accepts tells before the list of
  // enabled ids is searched.
  for (const Symbology& s : entries_) {
    if (!s.embedsData || !s.Accepts(code) || !enabledIn(enabled, s.ID)) continue;
    if (auto d = s.Parse(code)) return std::move(d->LookupKey);
  }
  return std::nullopt;
}

bool Registry::IsLookupKey(std::string_view id, std::string_view code) const {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Symbology& s) { return s.ID == id; });
  if (it == entries_.end() || code.empty()) return false;
  std::string candidate(code);
  if (it->embedsData) {
    // A stored key ends in zeros, check digit included; rebuild the check
    // digit so the key parses again.
    if (code.size() != 13 || !allDigits(code)) return false;
    candidate.back() = gs1CheckDigit(code.substr(0, 12));
  }
  auto d = it->Parse(candidate);
  return d && d->SymbologyID == id && d->LookupKey == code;
}

std::optional<Symbology> Registry::Lookup(std::string_view id) const {
  for (const Symbology& s : entries_) {
    if (s.ID == id) return s;
  }
  return std::nullopt;
}

std::vector<std::string> Registry::IDs() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const Symbology& s : entries_) out.push_back(s.ID);
  return out;
}

bool ValidEAN13Checksum(std::string_view code) { return plainGS1<13>(code); }

}  // namespace cv::barcode
