#pragma once
// Reading a printer's document formats: whether it wants a page description
// language (an office printer: PDF, PostScript, PCL, raster formats) or takes
// raw bytes, as receipt printers do.

#include <string>
#include <string_view>
#include <vector>

namespace cv::discovery {

// True when any format, trimmed and lower-cased, names a page description language.
bool namesPageDescriptionLanguage(const std::vector<std::string>& formats);

// For an mDNS "pdl" text: true for a non-empty list with no raw format.
bool nonESCPOSPDL(std::string_view pdl);

// For an mDNS "pdl" text: true for a list with a raw format and no page
// description language.
bool declaresRawPrinting(std::string_view pdl);

}  // namespace cv::discovery
