// An importer plug-in's catalogue row: whatever the bytes, the row is an
// issue or a row within every limit the catalogue sync relies on.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "catimport/catsync/row.h"
#include "internal/base/text.h"
#include "internal/money/amount_bound.h"

// Each trap ends the process, which the fuzzer reports as a crash with its input. A refused row is
// checked for its issue and for leftovers, an accepted one against the limits.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  cv::catsync::row r;
  auto [ext, issue] = cv::catsync::parseRow(raw, r);
  if (!issue.none()) {
    if (!r.name.empty() || !r.barcodes.empty()) __builtin_trap();
    if (issue.Text().empty()) __builtin_trap();
    return 0;
  }
  // The limit counts characters, so 128 of them may take up to 512 bytes.
  if (ext.empty() || ext != r.ext || cv::RuneCount(ext) > 128 || !cv::ValidUTF8(ext)) __builtin_trap();
  if (r.name.empty() || cv::RuneCount(r.name) > 200) __builtin_trap();
  if (r.price < 0 || r.price > cv::money::kMaxAmountMinor) __builtin_trap();
  // Counted in bytes: 64 characters of at most four UTF-8 bytes give 256.
  if (r.sku.size() > 64 * 4) __builtin_trap();
  if (r.hasVAT && (r.vat < 0 || r.vat > 10000)) __builtin_trap();
  // The negated comparison also traps NaN, for which a plain "greater than" would be false.
  if (r.hasStock && !(std::fabs(r.stock) <= 1000000000)) __builtin_trap();
  if (r.catPath && r.catPath->size() > 4) __builtin_trap();
  if (r.barcodes.size() > 10) __builtin_trap();
  for (const auto& b : r.barcodes) {
    if (b.Barcode.empty() || b.Barcode.size() > 64) __builtin_trap();
    for (char c : b.Barcode) {
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-')) __builtin_trap();
    }
  }
  if (r.desc.size() > 1000 * 4) __builtin_trap();
  return 0;
}
