#pragma once
// Warm-up: the modules a synchronisation is about to load, compiled side by
// side before the load step compiles them one by one under the runtime's
// lock. These are its sums: how many compile at once, and how far the
// machine's free memory lets that go.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cv::wasmrt {

// Compiles at once for jobs jobs: configured when at least 1, else one per
// processor the program runs on; never more than the jobs, never below 1.
int CompileWarmWorkers(int jobs, int configured);

// The compiles that fit at once in memory: each is reckoned at 32 times its
// module's size, the largest first, within half of available; at least 1.
int MemoryBoundWorkers(int workers, std::vector<uint64_t> module_sizes, uint64_t available);

// The "MemAvailable:" line of a meminfo file ("/proc/meminfo") in bytes;
// nothing when the file, the line or its number is missing.
std::optional<uint64_t> MemAvailable(const std::string& meminfo_path);

}  // namespace cv::wasmrt
