#pragma once
// A remembered warning or error as the back office shows it to an owner.

#include <string>
#include <string_view>

namespace cv::pages::reportscreens {

// The log line made readable: its first line only (no stack trace), every
// address reduced to the host (and port) it names, the network library's
// wording ("Failed to connect to 127.0.0.1 port 9443 after 0 ms: Couldn't
// connect to server") put in a few plain words, record ids cut to their
// first eight characters, and runs of blanks made one.
std::string readableProblem(std::string_view msg);

}  // namespace cv::pages::reportscreens
