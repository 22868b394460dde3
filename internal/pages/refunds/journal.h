#pragma once
// The sales journal: every sale and refund stored on this till (on a main
// till also those the other tills sent), newest first, with its till, day and
// number filters, and each one's receipt page, from which the operator
// refunds, reprints, invoices and follows the links between a sale and its
// refunds.

#include <string>
#include <string_view>

namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::refunds {


// A receipt page names its card payments' readers from sale's card readers.
void registerJournal(auth::Router& router, const Deps& deps, const SaleServices& sale);

// The journal's search as it is used and shown: trimmed, at most 32 code points.
std::string journalSearch(std::string_view q);

}  // namespace cv::pages::refunds
