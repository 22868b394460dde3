#pragma once
// The standard and reduced tax codes every shop starts with follow the shop's
// country until the shop sells: the country chosen at set-up, or changed
// later before the first sale, gives them its own rates and its own names, so
// a German shop does not sell at the schema's British 20 %. After the first
// sale they are the shop's: its items and its figures were made with them,
// and a country change leaves them alone. So does a till that follows a main
// till (the main till's codes come with its bundle) and one whose catalogue
// the cloud masters (the cloud's codes stand).
//
// One immediate transaction on the database: no sale can commit between the
// look at the books and the write.

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::db {
class DB;
}

namespace cv::countrytax {

enum class Outcome {
  kSet,             // the two codes now carry the country's rates and names
  kAfterFirstSale,  // the shop has sold: nothing changed
  kFollowsMainTill,
  kCloudCatalogue,
  kUnknownCountry,  // no row in the country settings: nothing to go by
};

// What the country (normalised here) does to the shop's starting codes. The
// standard rate is the country settings row's, the reduced rate and the names
// the country's own (settings::BuiltinCountryTaxCodes).
Result<Outcome> FollowCountry(const Context& ctx, db::DB& db, std::string_view country);

std::string_view OutcomeText(Outcome o);

}  // namespace cv::countrytax
