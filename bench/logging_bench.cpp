// Cost of a log line: dropped below the level, and written whole.
#include <benchmark/benchmark.h>

#include "internal/logging/logger.h"

namespace {

// Times single calls on a logger set to info level: a debug line the level drops, and an info line
// that ends in a writer discarding it, so no file or terminal is in the figure.
class NullWriter final : public cv::logging::Writer {
 public:
  // Marks the pointer as used, so the compiler cannot drop it as unneeded.
  void Write(std::string_view bytes) override { benchmark::DoNotOptimize(bytes.data()); }
};

void BM_DroppedDebugLine(benchmark::State& state) {
  cv::logging::Logger log(cv::logging::Level::kInfo, std::make_shared<NullWriter>());
  for (auto _ : state) log.Debugf("sale {} completed in {}ms", 42, 3);
}
BENCHMARK(BM_DroppedDebugLine);

void BM_InfoLine(benchmark::State& state) {
  cv::logging::Logger log(cv::logging::Level::kInfo, std::make_shared<NullWriter>());
  for (auto _ : state) log.Infof("sale {} completed in {}ms", 42, 3);
}
BENCHMARK(BM_InfoLine);

}  // namespace
