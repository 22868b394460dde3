// Coverage for libFuzzer from g++'s instrumentation. g++ calls
// __sanitizer_cov_trace_pc at every edge; each call bumps a counter chosen
// by its return address in libFuzzer's extra-counters section, which
// libFuzzer reads after every input like its own counters.
#include <cstdint>

extern "C" {

__attribute__((section("__libfuzzer_extra_counters"))) uint8_t cv_fuzz_counters[1 << 16];

__attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  ++cv_fuzz_counters[(pc ^ (pc >> 16)) & 0xFFFF];
}

// Floating-point comparisons, which libFuzzer does not trace.
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
