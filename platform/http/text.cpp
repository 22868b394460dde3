/*
 * Checks and trims pieces of HTTP text, returning views into the caller's string without copying.
 */
#include "platform/http/text.h"

namespace cv::http {

bool IsToken(std::string_view s) {
  // The loop would accept an empty string, but a token needs at least one character.
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsSafeFieldValue(std::string_view v) {
  for (char c : v) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

}  // namespace cv::http
