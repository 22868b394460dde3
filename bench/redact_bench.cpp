// Cost of redaction: typical log lines, and adversarial lines that a linear
// engine must get through at the same cost per byte.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/logging/redact.h"

namespace {

const std::vector<std::string>& TypicalLines() {
  static const std::vector<std::string> lines = {
      "2026-03-14T21:05:00+01:00 [INFO] sale 550e8400-e29b-41d4-a716-446655440000 completed in 3ms (till 7, 3 lines)",
      "2026-03-14T21:05:01+01:00 [WARN] cloudsync: check-in failed: Post \"https://cloud.example.com/api/v1/checkin\": "
      "context deadline exceeded",
      "2026-03-14T21:05:02+01:00 [INFO] [Backup] wrote backups/corvane-pos-20260314-210502.db (4.2 MB) in 1.2s",
      "2026-03-14T21:05:03+01:00 [DEBUG] data.settings.Get ok in 41.2µs",
      "2026-03-14T21:05:04+01:00 [ERROR] fleetlink: peer 192.168.1.20:8443 rejected bearer rotation: status 401",
      "2026-03-14T21:05:05+01:00 [INFO] [wasm:tax-de] tax.rate.ask answered 1900 bp for item itm042 in 2ms",
      "2026-03-14T21:05:06+01:00 [WARN] print: receipt printer 192.168.1.50:9100 timed out after 5s, retrying",
      "2026-03-14T21:05:07+01:00 [INFO] http: GET /api/basket?register=1 200 812B 1.3ms",
  };
  return lines;
}

size_t TypicalBytes() {
  size_t n = 0;
  for (const auto& l : TypicalLines()) n += l.size();
  return n;
}

void BM_RedactTypicalLine(benchmark::State& state) {
  const auto& lines = TypicalLines();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cv::logging::Redact(lines[i]));
    i = (i + 1) % lines.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (TypicalBytes() / lines.size())));
}
BENCHMARK(BM_RedactTypicalLine);

// A line that trips every rule once.
void BM_RedactLineWithSecrets(benchmark::State& state) {
  const std::string line =
      "2026-03-14T21:05:00Z [WARN] upstream https://u:p@api.example.com refused Authorization: Bearer abc.def "
      "token=xyz card 4111 1111 1111 1111 key a1b2c3d4e5f6g7h8i9j0k1l2m3n4o5p6q7 "
      "jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.dozjgNryP4J3jVmNHl0w5N";
  for (auto _ : state) benchmark::DoNotOptimize(cv::logging::Redact(line));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_RedactLineWithSecrets);

// Adversarial lines of a megabyte: a prefix, then one unit repeated. The cost
// per byte must stay within a small factor of the typical line's.
void BM_RedactMegabyte(benchmark::State& state, const char* prefix, const char* unit) {
  std::string line = prefix;
  while (line.size() < (1u << 20)) line += unit;
  for (auto _ : state) benchmark::DoNotOptimize(cv::logging::Redact(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK_CAPTURE(BM_RedactMegabyte, digits, "", "7")->Unit(benchmark::kMillisecond);
// Digit groups split by single blanks: the card search's worst case.
BENCHMARK_CAPTURE(BM_RedactMegabyte, grouped_digits, "", "4111 ")->Unit(benchmark::kMillisecond);
// Letters and digits alternating, with secret words inside, and no separator
// that would end the run: every rule scans the whole megabyte.
BENCHMARK_CAPTURE(BM_RedactMegabyte, token_characters, "", "a1b2c3tokenpin_d4e5-f6+g7")
    ->Unit(benchmark::kMillisecond);
// One secret-looking key whose value runs for the whole megabyte.
BENCHMARK_CAPTURE(BM_RedactMegabyte, one_long_secret, "token=", "a1b2c3d4")->Unit(benchmark::kMillisecond);
// A replacement every 8 bytes.
BENCHMARK_CAPTURE(BM_RedactMegabyte, secret_pairs, "", "token=a ")->Unit(benchmark::kMillisecond);

}  // namespace
