// The photo import's list and archive and the voucher balance file, on one
// input: whatever they accept holds what the formats promise.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "catimport/importparse/voucher_balances.h"
#include "catimport/photoimport/photo_list.h"
#include "catimport/photoimport/photo_zip.h"
#include "catimport/upload/upload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto rows = cv::photoimport::ParseCSV(bytes)) {
    if (rows->size() > cv::photoimport::kMaxRows) __builtin_trap();
    int64_t line = 1;
    for (const auto& r : *rows) {
      if (r.Line <= line || (r.SKU.empty() && r.Ref.empty())) __builtin_trap();  // in file order, none blank
      line = r.Line;
    }
  }
  {
    cv::upload::MemoryUpload in(bytes);
    if (auto got = cv::importparse::ParseVoucherBalances(in, 2)) {
      std::set<std::string> codes;
      for (const auto& v : got->Items) {
        if (v.BalanceMinor <= 0 || v.Code.empty() || !codes.insert(v.Code).second) __builtin_trap();
      }
    }
  }
  cv::upload::MemoryUpload in(bytes);
  if (auto zip = cv::photoimport::OpenZip(in, static_cast<int64_t>(size))) {
    for (const std::string& stem : (*zip)->Stems()) {
      auto found = (*zip)->Find(stem, "");
      if (!found.entry) __builtin_trap();  // every listed stem is found again
      if (auto read = (*zip)->Read(*found.entry, 1 << 20); read && read->size() > (1u << 20)) __builtin_trap();
    }
  }
  return 0;
}
