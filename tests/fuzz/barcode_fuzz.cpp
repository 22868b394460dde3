// A scanned or typed code against every symbology, one at a time and all
// together, scale labels with their weight or price included.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catimport/barcode/barcode.h"

namespace {

bool plainWeight(std::string_view w) {
  // Kilograms with exactly three decimals.
  size_t dot = w.find('.');
  if (dot == std::string_view::npos || dot == 0 || w.size() - dot != 4) return false;
  for (size_t i = 0; i < w.size(); ++i) {
    if (i != dot && (w[i] < '0' || w[i] > '9')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view code(reinterpret_cast<const char*>(data), size);
  static const cv::barcode::Registry registry = cv::barcode::Default();
  static const std::vector<std::string> all = registry.IDs();

  auto check = [&](const std::optional<cv::barcode::Decoded>& d) {
    if (!d) return;
    if (d->HasEmbeddedWeight && !plainWeight(d->EmbeddedWeight)) __builtin_trap();
    if (d->HasEmbeddedPrice && d->EmbeddedPriceMinor < 0) __builtin_trap();
    if (!registry.Lookup(d->SymbologyID)) __builtin_trap();
  };
  check(registry.Match(all, code));
  for (const auto& id : all) {
    check(registry.Match(std::span(&id, 1), code));
    // Only a crash or a sanitizer report counts, not the answer.
    (void)registry.IsLookupKey(id, code);
  }
  // Only a crash or a sanitizer report counts, not the answer.
  (void)cv::barcode::ValidEAN13Checksum(code);
  return 0;
}
