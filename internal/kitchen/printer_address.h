#pragma once
// Which printer addresses a kitchen station may keep: only what the kitchen
// printer's transport can reach, and never a file of the till's own.

#include <string_view>

namespace cv::kitchen {

// True for "host" or "host:port" (a name or IPv4 address; an IPv6 address
// only as "[address]:port"), every port from 1 to 65535, and for an absolute
// path that is itself a character device (not a link to one: the transport
// refuses to follow links) lying outside the data folder (paths::DataDir()).
// Nothing is trimmed, so an address with surrounding blanks is refused; the
// empty address is refused too (whether a station may have none is the
// store's rule). Reads the file system for a path; safe from any thread.
bool ValidPrinterAddress(std::string_view address);

}  // namespace cv::kitchen
