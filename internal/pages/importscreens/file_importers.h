#pragma once
// The plug-in file importers' turn at a catalogue file sent to
// "POST /api/import": an installed import plug-in that reads files of its own
// format may claim a fresh upload (by its name, content and size) and then
// answers the request in the core import's place. No installed plug-in is
// offered uploads yet, so none claims one and the core import goes on.

#include <string_view>

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http
namespace cv::upload {
class Upload;
}
namespace cv::pages {
struct Deps;
}

namespace cv::pages::importscreens {

// True when exactly one plug-in entry claimed the upload and answered the
// request; false when none did: nothing was answered, and the upload is back
// at its start for the core import.
bool importThroughFilePlugin(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string_view file_name,
                             upload::Upload& up, bool commit);

}  // namespace cv::pages::importscreens
