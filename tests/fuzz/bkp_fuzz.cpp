// The backup-archive reader. An input that begins like a ZIP archive is read
// as it is, so the archive checks meet mangled archives. Any other input is
// three parts split at lines "----": meta.inf, the products (one a line,
// fields "|"-separated: number, name, price, group, status, type, tax,
// takeaway tax, picture path) and the pictures (one a line, "name|bytes").
// They are packed into an archive with true sizes and checksums around a real
// database, so that the metadata, product and picture code sees every
// mutation instead of a CRC refusal. After every input the temporary folder
// must be empty again.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "catimport/bkp/bkp.h"
#include "catimport/upload/upload.h"
#include "catimport/zip/zip_writer_test.h"
#include "tests/fuzz/parts.h"
#include "internal/base/text.h"
#include "internal/logging/logger.h"
#include "internal/stagedupload/stagedupload.h"

namespace {

class discard final : public cv::logging::Writer {
 public:
  void Write(std::string_view) override {}
};

std::string tempDir;

std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::string_view line : cv::Split(s, '\n')) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// A database of the product lines, as the bytes of its file.
std::string database(std::string_view products) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) abort();
  sqlite3_exec(db,
               "CREATE TABLE ProductGroups (ProductGroupID, ProductGroupText);"
               "INSERT INTO ProductGroups VALUES (1, 'Drinks');"
               "CREATE TABLE Products (ProductNumber, ProductTextShort, SalesPrice, ProductGroupText, Status,"
               " ProductType, TaxPercentage, TaxPercentage2, ProductImagePath, ProductGroupID);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO Products VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 1)", -1, &insert, nullptr);
  for (std::string_view line : splitLines(products)) {
    std::vector<std::string_view> fields = cv::Split(line, '|');
    fields.resize(9);
    for (int i = 0; i < 9; ++i) {
      const std::string_view f = fields[static_cast<size_t>(i)];
      if (i == 4 || i == 5) {
        sqlite3_bind_int64(insert, i + 1, f.empty() ? 0 : static_cast<int64_t>(f[0] - '0'));
      } else {
        sqlite3_bind_text(insert, i + 1, f.data(), static_cast<int>(f.size()), SQLITE_TRANSIENT);
      }
    }
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_int64 size = 0;
  unsigned char* bytes = sqlite3_serialize(db, "main", &size, 0);
  std::string out(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
  sqlite3_free(bytes);
  sqlite3_close(db);
  return out;
}

std::string pack(std::string_view input) {
  const std::vector<std::string_view> parts = cv::fuzz::SplitParts(input, 3);
  std::vector<cv::ziptest::Entry> pictures;
  for (std::string_view line : splitLines(parts[2])) {
    const size_t bar = line.find('|');
    pictures.push_back({.name = std::string(line.substr(0, bar)),
                        .data = bar == std::string_view::npos ? std::string() : std::string(line.substr(bar + 1)),
                        .deflate = false});
  }
  return cv::ziptest::WriteZip({{.name = "meta.inf", .data = std::string(parts[0]), .deflate = false},
                                {.name = "backup.db", .data = database(parts[1]), .deflate = false},
                                {.name = "documents.zip", .data = cv::ziptest::WriteZip(pictures), .deflate = false}});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/cv-fuzz-bkp-XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  tempDir = dir;
  atexit([] { ::rmdir(tempDir.c_str()); });
  cv::stagedupload::TempDir = [] { return tempDir; };
  cv::logging::L().SetOutput(std::make_shared<discard>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string archive = input.starts_with("PK") ? std::string(input) : pack(input);
  static const std::vector<std::string> enabled = {"EAN13", "EAN8", "UPCA", "CODE128"};
  cv::upload::MemoryUpload in(archive);
  cv::importparse::ParseResult out;
  // Only a crash or a sanitizer report counts, not the answer.
  (void)cv::bkp::ParseBkp(in, in.Size(), 2, enabled, true, out);
  if (!std::filesystem::is_empty(tempDir)) {
    fprintf(stderr, "a temporary file was left in %s\n", tempDir.c_str());
    abort();
  }
  return 0;
}
