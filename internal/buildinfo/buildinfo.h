#pragma once
// The build's identity, fixed when the program is built.

#include <string>
#include <string_view>

namespace cv::buildinfo {

// "0.36.3"
std::string_view Version();
// RFC 3339 build time stamp.
std::string_view BuildTime();
// The distribution channel compiled in ("direct", "appstore", "play" or "sideload").
std::string_view Channel();
// The channel behind the marker "cv-channel:", kept as a findable text in the
// program file so packaging tools can read or stamp it.
std::string_view ChannelStamp();

// The channel, read as "appstore" when it is none of the four.
std::string CurrentChannel();

// Whether RFC 3339 stamp a is later than b; an unreadable a is never newer, an
// unreadable b is always older.
bool newerThan(std::string_view a, std::string_view b);

}  // namespace cv::buildinfo
