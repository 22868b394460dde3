/*
 * Tests only the shape of an id, hexadecimal digits of either case with dashes at offsets 8, 13,
 * 18 and 23, without looking at its version digit.
 */
#include "internal/pages/form_token.h"

#include <cctype>

#include "internal/db/uuid.h"

namespace cv::pages {

bool uuidShaped(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

std::string newFormToken() { return db::NewUUID().value_or(std::string()); }

}  // namespace cv::pages
