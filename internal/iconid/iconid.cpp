/*
 * Decides whether a string is a set:name icon id by checking its length, splitting it once and
 * scanning both parts without copying them.
 */
#include "internal/iconid/iconid.h"

namespace cv::iconid {

namespace {

bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// One or more runs of [a-z0-9] joined by single hyphens.
bool validPart(std::string_view s) {
  if (s.empty() || s.front() == '-' || s.back() == '-') return false;
  char prev = 0;
  for (char c : s) {
    if (c == '-') {
      if (prev == '-') return false;
    } else if (!lowerAlnum(c)) {
      return false;
    }
    prev = c;
  }
  return true;
}

}  // namespace

bool ValidFormat(std::string_view id) {
  if (id.size() >= 65) return false;
  size_t colon = id.find(':');
  if (colon == std::string_view::npos) return false;
  // The split is at the first colon, so a second one lands in the name and fails there.
  return validPart(id.substr(0, colon)) && validPart(id.substr(colon + 1));
}

}  // namespace cv::iconid
