/*
 * Walks a name character by character and takes at most one initial from each word, stopping at
 * two.
 */
#include "internal/render/tile_initials.h"

#include <unicode/uchar.h>

#include "internal/base/text.h"

namespace cv::render {

std::string TileInitials(std::string_view name) {
  std::string out;
  int taken = 0;
  bool in_word_done = false;  // this word already gave its initial
  size_t i = 0;
  while (i < name.size() && taken < 2) {
    // DecodeRune moves i forward; the loop has no other step.
    char32_t c = DecodeRune(name, i);
    auto cp = static_cast<UChar32>(c);
    bool separator = c != static_cast<char32_t>(-1) &&
                     (u_isUWhiteSpace(cp) || c == U'-' || c == U'\u2010' || c == U'\u2013');
    if (separator) {
      in_word_done = false;
      continue;
    }
    // A value of -1 is skipped without ending the word.
    if (in_word_done || c == static_cast<char32_t>(-1)) continue;
    if (u_isalpha(cp) || u_charType(cp) == U_DECIMAL_DIGIT_NUMBER) {
      AppendRune(out, static_cast<char32_t>(u_toupper(cp)));
      ++taken;
      in_word_done = true;
    }
  }
  return out;
}

}  // namespace cv::render
