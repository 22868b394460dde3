#pragma once
// The machine's host id and the keyed host tag derived from it, by which a
// data folder copied to other hardware is noticed.

#include <string>
#include <string_view>
#include <utility>

namespace cv::lantls {

// (source, id): on this platform ("machine-id", the cleaned /etc/machine-id);
// two empty texts when nothing usable is found.
std::pair<std::string, std::string> ReadHostID();

// source + ":" + hex HMAC-SHA-256 under label of source, a zero byte and id;
// empty when source or id is empty.
std::string HostTag(std::string_view label, std::string_view source, std::string_view id);

// The LAN TLS key's own label (32 bytes, used for nothing else).
std::string_view HostTagLabel();

// A raw machine identifier without NULs and blanks at its ends; empty when it
// is empty, "uninitialized", or only zeros and dashes.
std::string cleanHostID(std::string_view raw);

}  // namespace cv::lantls
