#include "internal/pages/voucher_lookup.h"

namespace cv::pages {

primaryVoucherLookup lookupVoucherOnPrimary(const Context&, const Deps&, std::string_view) { return {}; }

}  // namespace cv::pages
