#pragma once
// Running one probe per item with at most 64 of them at work at once, and
// waiting for all. Once the context ends, items not yet begun are skipped.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"

namespace cv::discovery {

inline constexpr size_t kStageLimit = 64;

// fn(i) for every i below n; a fault escaping fn is logged under name and
// ends only that item.
void runBounded(const Context& ctx, size_t n, std::string_view name, const std::function<void(size_t)>& fn);

// fn(item) for every item, faults logged as "discovery.sweep".
void forEachBounded(const Context& ctx, const std::vector<std::string>& items,
                    const std::function<void(const std::string&)>& fn);

}  // namespace cv::discovery
