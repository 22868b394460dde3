/*
 * Writes the current time as text for the cloud stores and reads stored times back, trying RFC
 * 3339 first and then SQLite's form with a space.
 */
#include "internal/cloud/cloud_internal.h"

#include <cstdio>

#include "internal/clock/clock.h"

namespace cv::cloud {

std::string nowSeconds() { return FormatRFC3339UTC(clock::Now()); }

Time parseStoredTime(std::string_view text) {
  if (auto t = ParseRFC3339(text)) return t->time;
  // "YYYY-MM-DD HH:MM:SS", as SQLite's datetime() writes it.
  if (text.size() == 19 && text[10] == ' ') {
    std::string rfc(text);
    rfc[10] = 'T';
    rfc += 'Z';
    if (auto t = ParseRFC3339(rfc)) return t->time;
  }
  return Time{};
}

}  // namespace cv::cloud
