#pragma once
// The barcode registry: the one place that decides what a scanned or typed
// code is. It knows the symbologies in a fixed order, each with a parser that
// accepts or refuses a code and gives the catalogue key the item's barcode is
// stored under. The two scale-label kinds carry a weight or a price in the
// code, so their key differs from the code.
//
// A Registry is immutable once Default builds it and holds no settings: each
// caller passes the symbology ids the shop has enabled. Any number of threads
// may share one.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cv::barcode {

// What a successful parse yields.
struct Decoded {
  std::string SymbologyID;
  // The text under which the item's barcode is stored and looked up.
  std::string LookupKey;
  bool HasEmbeddedPrice = false;
  // Minor units of the shop currency.
  int64_t EmbeddedPriceMinor = 0;
  bool HasEmbeddedWeight = false;
  // Kilograms with exactly three decimals ("1.234").
  std::string EmbeddedWeight;

  bool operator==(const Decoded&) const = default;
};

// Accepts or refuses a code exactly as given (no trimming, no case folding).
using ParseFunc = std::optional<Decoded> (*)(std::string_view code);
// The same decision as the kind's ParseFunc, without building its Decoded.
using AcceptFunc = bool (*)(std::string_view code);

struct Symbology {
  // Upper case with underscores ("EAN13").
  std::string ID;
  // "barcode.symbology." followed by the id.
  std::string NameKey;
  // True for the scale labels, whose code carries a value and whose key
  // differs from the code; they are tried before the plain kinds. Every other
  // kind stores the code itself as its key.
  bool embedsData = false;
  ParseFunc Parse = nullptr;
  // Accepts exactly the codes Parse accepts; a caller that needs only the
  // kind (and for the plain kinds the key, which is the code) skips the
  // Decoded.
  AcceptFunc Accepts = nullptr;
};

class Registry {
 public:
  // Decodes code against the enabled symbologies: the data-carrying kinds
  // first, then the plain ones, each in registry order; the first that accepts
  // wins. Ids are compared exactly; unknown ids are ignored; an empty list
  // enables nothing.
  std::optional<Decoded> Match(std::span<const std::string> enabled, std::string_view code) const;
  // The key Match gives code when an enabled scale-label kind reads it;
  // nothing when none does, for then the key is the code itself. The plain
  // kinds are not tried: a look-up of many codes asks only this.
  std::optional<std::string> ScaleLabelKey(std::span<const std::string> enabled, std::string_view code) const;

  // Whether code is already the catalogue key that symbology id would store
  // (for a scale label: its first seven digits followed by six zeros).
  bool IsLookupKey(std::string_view id, std::string_view code) const;

  // The first entry whose ID equals id exactly.
  std::optional<Symbology> Lookup(std::string_view id) const;

  // The ids in registry order.
  std::vector<std::string> IDs() const;

  const std::vector<Symbology>& entries() const { return entries_; }

 private:
  friend Registry Default();
  explicit Registry(std::vector<Symbology> entries) : entries_(std::move(entries)) {}
  std::vector<Symbology> entries_;
};

// A new registry with the ten symbologies in their fixed order: EAN13, EAN8,
// UPCA, UPCE, GTIN14, CODE128, CODE39, INTERNAL_PLU, EAN13_WEIGHT_PREFIX2X,
// EAN13_PRICE_PREFIX02.
Registry Default();

// The registry of Default(), built once for the program: what every look-up
// that needs no registry of its own reads.
const Registry& Shared();

// Exactly 13 ASCII digits whose last digit is the GS1 check digit of the
// first twelve.
bool ValidEAN13Checksum(std::string_view code);

}  // namespace cv::barcode
