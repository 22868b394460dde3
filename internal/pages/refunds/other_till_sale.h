#pragma once
// A receipt this till holds only in its copy of the other tills' sales: the
// journal and the refund screen say which till sold it and where it is
// refunded, where they would not find it.

#include <string_view>

namespace cv::http {
class ResponseWriter;
class Request;
}  // namespace cv::http

namespace cv::pages {
struct Deps;
}

namespace cv::pages::refunds {

// Answers 404 with the page that names the selling till and returns true
// when the copy holds a sale of that receipt; false (nothing written) when it
// does not or cannot be read.
bool answerSaleOnAnotherTill(const Deps& deps, http::ResponseWriter& w, http::Request& r, std::string_view receipt);

}  // namespace cv::pages::refunds
