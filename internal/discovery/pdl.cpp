/*
 * Sorts printers by the document formats they declare, searching each cleaned-up entry for known
 * substrings. The functions for an mDNS text split it with entries first and then share the same
 * marker search.
 */
#include "internal/discovery/pdl.h"

#include "internal/base/text.h"

namespace cv::discovery {

namespace {

// Markers must be lower case, as the text searched is. They match anywhere in an entry: "image/"
// covers every image type, and "xps" also finds "application/oxps".
constexpr std::string_view kPageDescriptionMarkers[] = {
    "pcl", "postscript", "pdf", "urf", "pwg-raster", "cups-raster", "image/", "xps", "vnd.hp-",
};

constexpr std::string_view kRawMarkers[] = {"octet-stream", "escpos", "esc-pos"};

template <size_t N>
bool containsAny(std::string_view text, const std::string_view (&markers)[N]) {
  for (std::string_view m : markers) {
    if (text.find(m) != std::string_view::npos) return true;
  }
  return false;
}

// The trimmed, lower-cased, non-empty entries of a comma-separated list.
std::vector<std::string> entries(std::string_view pdl) {
  std::vector<std::string> out;
  for (std::string_view part : Split(pdl, ',')) {
    std::string e = ToLowerASCII(TrimSpace(part));
    if (!e.empty()) out.push_back(std::move(e));
  }
  return out;
}

bool anyRaw(const std::vector<std::string>& list) {
  for (const auto& e : list) {
    if (containsAny(e, kRawMarkers)) return true;
  }
  return false;
}

}  // namespace

bool namesPageDescriptionLanguage(const std::vector<std::string>& formats) {
  for (const auto& f : formats) {
    std::string e = ToLowerASCII(TrimSpace(f));
    if (!e.empty() && containsAny(e, kPageDescriptionMarkers)) return true;
  }
  return false;
}

bool nonESCPOSPDL(std::string_view pdl) {
  // An absent list says nothing against raw printing.
  if (TrimSpace(pdl).empty()) return false;
  return !anyRaw(entries(pdl));
}

bool declaresRawPrinting(std::string_view pdl) {
  auto list = entries(pdl);
  // A list naming both kinds gives false here and in nonESCPOSPDL.
  return anyRaw(list) && !namesPageDescriptionLanguage(list);
}

}  // namespace cv::discovery
