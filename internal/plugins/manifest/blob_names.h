#pragma once
// The names of a plug-in's stored blobs: [a-z0-9._-], 1 to 128 characters,
// not ending in "." and no name Windows keeps for a device (con, prn, aux,
// nul, com0-9, lpt0-9, alone or before a "."), so a name is a file name on
// every till.

#include <string_view>

namespace cv::plugins::manifest {

bool ValidBlobName(std::string_view name);

}  // namespace cv::plugins::manifest
