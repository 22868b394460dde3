#pragma once
// The pages of the program's own file that a busy spell mapped: its code and
// its read-only data (texts, tables, unwind data). A quiet till runs a small
// part of them; the rest stays mapped until the system needs the memory.

#include <cstddef>

namespace cv::app {

// Hands back to the system the pages of the program's read-only parts of its
// file (never a writable or relocated one, so nothing is lost): the next use
// maps them again from the file, which the system still holds in its cache.
// Does nothing under a debugger (its breakpoints are written into the code's
// pages). Returns the bytes given back. Safe at any time, from any thread.
size_t ReleaseProgramPages();

}  // namespace cv::app
