#pragma once
// The standard and reduced tax codes every shop starts with, and the shop's
// own rate (the setting "store.tax_rate", what an item without a tax code
// sells at), follow the shop's country until the shop sells: the country
// chosen at set-up, or changed later before the first sale, gives them its
// own rates and its own names, so a German shop does not sell at the schema's
// British 20 %. After the first sale they are the shop's: its items and its
// figures were made with them, and a country change leaves them alone. So
// does a till that follows a main till (the main till's codes come with its
// bundle) and one whose catalogue the cloud masters (the cloud's codes stand).
//
// One immediate transaction on the database: no sale can commit between the
// look at the books and the writes.

#include <cstdint>
#include <optional>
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

// Whether the shop's own rate follows the country with the codes, or stays:
// the same change chose a rate of its own (the wizard's country tile, a
// settings save or a batch from another till that names one).
enum class ShopRate { kFollow, kChosen };

struct Followed {
  Outcome What = Outcome::kUnknownCountry;
  // The shop's own rate in basis points, when it was set here.
  std::optional<int64_t> ShopRateBP;
};

// What the country (normalised here) does to the shop's starting codes and,
// with kFollow, to its own rate, both written in one transaction. The
// standard rate and the shop's own are the country settings row's, the
// reduced rate and the names the country's own
// (settings::BuiltinCountryTaxCodes). The caller puts a rate it set in force.
Result<Followed> FollowCountry(const Context& ctx, db::DB& db, std::string_view country,
                               ShopRate rate = ShopRate::kFollow);

std::string_view OutcomeText(Outcome o);

}  // namespace cv::countrytax
