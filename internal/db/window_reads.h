#pragma once
// Reads for one read-only pass over a whole database file (an integrity
// check): SQLite's page reads are copied from a mapping of the file instead of
// a read call each, and only the stretch being read (windowReadsSpan bytes)
// stays mapped in: the part behind is let go as the pass moves on, so the
// process holds no more of the file than that. Only for a file no other
// connection of this process has open, and that nothing shortens while it is
// read.

#include <cstdint>
#include <string>
#include <string_view>

namespace cv::db {

inline constexpr int64_t windowReadsSpan = int64_t{1} << 20;

// A read-only URI opening path through these reads (plain reads where
// SQLite would not take them).
std::string WindowReadsURI(std::string_view path);

}  // namespace cv::db
