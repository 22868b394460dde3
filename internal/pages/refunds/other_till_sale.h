#pragma once
// A receipt of another till: the journal and the refund screen of a till
// that follows a main till say which till sold it and where it is refunded,
// where they would not find it. A receipt of its own that its books lack
// (a till restored from a backup) is its own, read from its copy. The till's copy of the other tills' sales
// knows it; while the copy is off (as a fleet starts) or has not caught up,
// the main till is asked ("GET /api/sync/sales/origin", which it answers
// from its own books, each till named as its books know it).

#include <optional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/salesmirror/copied_returns.h"

namespace cv::auth {
class Router;
}
namespace cv::http {
class ResponseWriter;
class Request;
}  // namespace cv::http

namespace cv::pages {
struct Deps;
}

namespace cv::pages::refunds {

// Answers 404 with the page that names the selling till and returns true
// when the copy, or else the main till, holds a sale of that receipt; false
// (nothing written) when neither does or can be asked. A sale this till made
// itself that its books lack is said to be this till's, held by the main
// till, never another till's.
bool answerSaleOnAnotherTill(const Deps& deps, http::ResponseWriter& w, http::Request& r, std::string_view receipt);

// A sale this till made that its books lack (made after the backup they
// were restored from), as its copy holds it from the main till; none when
// the copy holds no such sale of this till's.
std::optional<salesmirror::CopiedSale> ownSaleOnMainTill(const Context& ctx, const Deps& deps,
                                                         std::string_view receipt);

// The main till's answer to a till's bearer: whether its books hold a sale
// of the receipt, and the name of the till that sold it.
void registerSaleOrigin(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::refunds
