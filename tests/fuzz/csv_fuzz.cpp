// The CSV reader with both quoting rules and every delimiter, then the CSV
// catalogue parse and the header-row read, on one input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catimport/csv/csv.h"
#include "catimport/importparse/header_row.h"
#include "catimport/importparse/parse_mapped.h"
#include "catimport/upload/upload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (char delimiter : {',', ';', '\t'}) {
    for (bool lazy : {false, true}) {
      cv::upload::MemoryUpload in(bytes);
      cv::csv::Reader reader(in, {.delimiter = delimiter, .lazy_quotes = lazy});
      std::vector<std::string> record;
      size_t total = 0;
      while (reader.Read(record)) {
        if (record.empty()) __builtin_trap();  // a record has at least one field
        for (const auto& f : record) total += f.size();
      }
      if (total > size) __builtin_trap();  // fields never hold more than the input
    }
  }
  static const std::vector<std::string> enabled = {"EAN13", "EAN8", "UPCA", "UPCE", "GTIN14", "CODE128", "CODE39"};
  for (bool numbers : {false, true}) {
    cv::upload::MemoryUpload in(bytes);
    cv::importparse::ParseResult out;
    // Only a crash or a sanitizer report counts, not the answer.
    (void)cv::importparse::ParseMapped(in, nullptr, numbers ? 0 : 2, enabled, numbers, out);
  }
  cv::upload::MemoryUpload in(bytes);
  // Only a crash or a sanitizer report counts, not the answer.
  (void)cv::importparse::HeaderRow(in, in.Size(), "catalogue.csv");
  return 0;
}
