/*
 * Accepts a blob name when its length and characters pass and no Windows device rule catches it;
 * the character check comes first, so the device check needs no case folding.
 */
#include "internal/plugins/manifest/blob_names.h"

#include <string>

namespace cv::plugins::manifest {

namespace {

bool reservedName(std::string_view name) {
  if (name.ends_with(".")) return true;
  // "aux.tar.gz" has the stem "aux" and is refused; "com10" has five characters and passes.
  std::string stem(name.substr(0, name.find('.')));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' && stem[3] <= '9';
}

}  // namespace

bool ValidBlobName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')) return false;
  }
  return !reservedName(name);
}

}  // namespace cv::plugins::manifest
