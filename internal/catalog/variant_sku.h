#pragma once
// The SKU the catalogue gives a variant that has none.

#include <string>

#include "internal/base/error.h"

namespace cv::catalog {

// "VAR-" and eight upper-case hexadecimal digits, drawn at random.
Result<std::string> generatedVariantSKU();

}  // namespace cv::catalog
