#pragma once
// Test support: errors stream into test failure messages as their text
// (EXPECT_TRUE(st) << st.error()).

#include <ostream>

#include "internal/base/error.h"

namespace cv {

inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message(); }

}  // namespace cv
