#pragma once
// Splitting an amount of minor units over parts in proportion to weights so
// that the parts add up to the amount exactly. Pure; safe from any thread.

#include <cstdint>
#include <span>
#include <vector>

namespace cv::money {

// total split in proportion to the weights by largest remainder: every part
// is its exact share rounded down, and the units rounding leaves go to the
// parts with the largest fractions, the later part first among equal ones.
// The parts always add up to total; weights that add up to 0 leave it all to
// the last part. Products are exact (128-bit), so no weight overflows.
std::vector<int64_t> Apportion(int64_t total, std::span<const int64_t> weights);

}  // namespace cv::money
