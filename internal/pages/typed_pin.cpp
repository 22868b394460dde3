/*
 * Reads one posted field through l10n::ASCIIDigits and makes no length or format check itself.
 */
#include "internal/pages/typed_pin.h"

#include "internal/l10n/numbers.h"
#include "platform/http/http.h"

namespace cv::pages {

std::string postedPIN(http::Request& r, std::string_view field) { return l10n::ASCIIDigits(r.PostFormValue(field)); }

}  // namespace cv::pages
