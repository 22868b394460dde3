// Until invoices exist no sale has one, so no refund owes a credit note.
#include "internal/pages/refund_credit_note.h"

namespace cv::pages {

void maybeIssueCreditNote(const Context&, const Deps&, std::string_view, std::string_view, std::string_view) {}

}  // namespace cv::pages
