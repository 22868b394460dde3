// The catalogue file parses on a 20,000-row catalogue: the CSV parse against
// reading the same records with the bare CSV reader (the parse should cost at
// most three times the reading), and the workbook parse (well under 5 s).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

#include "catimport/csv/csv.h"
#include "catimport/importparse/headers.h"
#include "catimport/importparse/parse_mapped.h"
#include "catimport/importparse/parse_xlsx.h"
#include "catimport/upload/upload.h"
#include "catimport/xlsx/workbook_writer_test.h"

namespace {

constexpr int kRows = 20000;

const std::vector<std::string>& enabled() {
  static const std::vector<std::string> ids = {"EAN13", "EAN8", "UPCA", "UPCE", "GTIN14", "CODE128", "CODE39", "INTERNAL_PLU"};
  return ids;
}

// A GS1 check digit over twelve digits.
std::string ean13(int n) {
  std::string d = "501234" + std::to_string(100000 + n % 900000);
  int sum = 0;
  for (size_t i = 0; i < 12; ++i) sum += (d[i] - '0') * (i % 2 == 0 ? 1 : 3);
  return d + static_cast<char>('0' + (10 - sum % 10) % 10);
}

const std::string& catalogueCSV() {
  static const std::string csv = [] {
    std::string s = "Name,Price,SKU,Barcode,Category,Stock,VAT %,Description\n";
    for (int i = 0; i < kRows; ++i) {
      s += "\"Item number " + std::to_string(i) + "\"," + std::to_string(i % 50) + ".99,SKU-" + std::to_string(i) +
           "," + ean13(i) + ",Category " + std::to_string(i % 40) + "," + std::to_string(i % 300) +
           ",20,\"A description, with a comma\"\n";
    }
    return s;
  }();
  return csv;
}

const std::string& catalogueWorkbook() {
  static const std::string wb = [] {
    cv::xlsxtest::WorkbookSpec spec;
    spec.custom_formats = {"\"£\"#,##0.00"};
    spec.cell_formats = {0, 164};
    std::vector<std::vector<cv::xlsxtest::Cell>> rows = {
        {cv::xlsxtest::Cell::S("Name"), cv::xlsxtest::Cell::S("Price"), cv::xlsxtest::Cell::S("SKU"),
         cv::xlsxtest::Cell::S("Barcode"), cv::xlsxtest::Cell::S("Category"), cv::xlsxtest::Cell::S("Stock"),
         cv::xlsxtest::Cell::S("VAT %")}};
    for (int i = 0; i < kRows; ++i) {
      rows.push_back({cv::xlsxtest::Cell::Inline("Item number " + std::to_string(i)),
                      cv::xlsxtest::Cell::N(i % 50 + 0.99, 1), cv::xlsxtest::Cell::S("SKU-" + std::to_string(i)),
                      cv::xlsxtest::Cell::N(std::stod(ean13(i))), cv::xlsxtest::Cell::S("Category " + std::to_string(i % 40)),
                      cv::xlsxtest::Cell::N(i % 300), cv::xlsxtest::Cell::N(20)});
    }
    spec.sheets = {{.name = "Products", .rows = std::move(rows)}};
    return cv::xlsxtest::WriteWorkbook(spec);
  }();
  return wb;
}

// The reference: the same bytes opened as the parse opens them (the first
// 64 KiB looked at, a byte-order mark dropped, the delimiter sniffed) and
// every record read with the bare reader.
size_t readRecords(const std::string& bytes) {
  cv::upload::MemoryUpload in(bytes);
  std::string head(cv::csv::Reader::kBufferSize, '\0');
  auto got = cv::upload::ReadFull(in, std::span<char>(head.data(), head.size()));
  if (!got) return 0;
  head.resize(*got);
  if (head.starts_with("\xEF\xBB\xBF")) head.erase(0, 3);
  const char delimiter = cv::importparse::sniffDelimiter(head);
  cv::csv::Reader reader(in, {.delimiter = delimiter}, std::move(head));
  std::vector<std::string> rec;
  size_t n = 0;
  while (reader.Read(rec)) ++n;
  return n;
}

// Fills out, which the caller destroys outside the timing: freeing the items
// is the work of whoever holds them, not of the parse.
size_t parseCSV(const std::string& bytes, cv::importparse::ParseResult& out) {
  cv::upload::MemoryUpload in(bytes);
  if (!cv::importparse::ParseMapped(in, nullptr, 2, enabled(), false, out)) return 0;
  return out.Items.size();
}

long minorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

void BM_CSVRecords(benchmark::State& state) {
  const std::string& csv = catalogueCSV();
  for (auto _ : state) benchmark::DoNotOptimize(readRecords(csv));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(csv.size()));
}
BENCHMARK(BM_CSVRecords)->Unit(benchmark::kMillisecond);

void BM_ParseMapped(benchmark::State& state) {
  const std::string& csv = catalogueCSV();
  for (auto _ : state) {
    cv::importparse::ParseResult out;
    if (parseCSV(csv, out) != kRows) state.SkipWithError("wrong item count");
    state.PauseTiming();
    out = {};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(csv.size()));
}
BENCHMARK(BM_ParseMapped)->Unit(benchmark::kMillisecond);

// Both in one run, alternating, so the ratio sees the same machine state. The
// target: a parse_over_read of at most 3. page_faults counts the parse's;
// the 20,000 items take some 25 MB, and on a virtual machine a fault costs
// tens of microseconds.
void parseOverRecords(benchmark::State& state) {
  const std::string& csv = catalogueCSV();
  using Clock = std::chrono::steady_clock;
  Clock::duration read{}, parse{};
  long faults = 0;
  for (auto _ : state) {
    cv::importparse::ParseResult out;
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(readRecords(csv));
    auto t1 = Clock::now();
    long f0 = minorFaults();
    benchmark::DoNotOptimize(parseCSV(csv, out));
    auto t2 = Clock::now();
    faults += minorFaults() - f0;
    read += t1 - t0;
    parse += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["parse_over_read"] = std::chrono::duration<double>(parse).count() / std::chrono::duration<double>(read).count();
  state.counters["read_ms"] = std::chrono::duration<double, std::milli>(read).count() / n;
  state.counters["parse_ms"] = std::chrono::duration<double, std::milli>(parse).count() / n;
  state.counters["page_faults"] = static_cast<double>(faults) / n;
}

// With the allocator as the server runs it, which gives freed memory back to
// the kernel, so every parse writes its items into fresh pages.
void BM_ParseMappedOverRecords(benchmark::State& state) { parseOverRecords(state); }
BENCHMARK(BM_ParseMappedOverRecords)->Unit(benchmark::kMillisecond);

void BM_ParseXLSXMapped(benchmark::State& state) {
  const std::string& wb = catalogueWorkbook();
  for (auto _ : state) {
    cv::upload::MemoryUpload in(wb);
    cv::importparse::ParseResult out;
    auto st = cv::importparse::ParseXLSXMapped(in, in.Size(), nullptr, 2, enabled(), false, out);
    if (!st || out.Items.size() != kRows) state.SkipWithError("workbook did not parse");
  }
  state.counters["workbook_bytes"] = static_cast<double>(wb.size());
}
BENCHMARK(BM_ParseXLSXMapped)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The same with an allocator that keeps the pages it was given, which shows
// the parse's own work without the kernel's. Registered last: the setting
// stays for the rest of the process.
void BM_ParseMappedOverRecordsPagesKept(benchmark::State& state) {
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  parseOverRecords(state);
}
BENCHMARK(BM_ParseMappedOverRecordsPagesKept)->Unit(benchmark::kMillisecond);

}  // namespace
