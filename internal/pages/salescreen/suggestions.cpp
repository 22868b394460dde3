/*
 * Fills the strip for one request: the basket's item ids go to the related-items lookup, current
 * prices are laid over what comes back, and each suggestion becomes a chip in the rendered
 * partial. Nothing is kept between requests, so the strip follows the basket as it stands at that
 * moment. A failed lookup or render does not become an error status: the strip comes out empty, or
 * with the prices it already had.
 */
#include "internal/pages/salescreen/suggestions.h"

#include <algorithm>

#include "internal/analytics/related_items_repo.h"
#include "internal/auth/router.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/db/db.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/request_locale.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/page_response.h"
#include "internal/pages/partial_render.h"
#include "internal/pages/route_bind.h"
#include "internal/pos/service.h"
#include "platform/http/http.h"

namespace cv::pages::salescreen {

namespace {

// The basket's distinct item ids in basket order.
std::vector<std::string> basketItemIDs(const Deps& deps) {
  std::vector<std::string> ids;
  // Without an engine the result reads as an empty basket, which leads to an empty strip.
  if (!deps.Engine) return ids;
  for (const auto& line : deps.Engine->Lines()) {
    // One item can sit on several lines, so three lines of tea ask for tea once; lines without an
    // item id have nothing to look up.
    if (line.ItemID.empty() || std::find(ids.begin(), ids.end(), line.ItemID) != ids.end()) continue;
    ids.push_back(line.ItemID);
  }
  return ids;
}

std::vector<analytics::Suggestion> suggestionsFor(const Context& ctx, const Deps& deps) {
  std::vector<std::string> ids = basketItemIDs(deps);
  // With no item to relate to, the database is not asked at all.
  if (ids.empty()) return {};
  // A strip that cannot be filled is simply left out: the sale goes on.
  auto got = analytics::RelatedItemsRepo().SuggestForBasket(ctx, *deps.Db, ids, kMaxSuggestions);
  if (!got || got->empty()) return {};
  std::vector<std::string> suggested;
  for (const auto& s : *got) suggested.push_back(s.ItemID);
  auto prices = catalog::CatalogRepo().ItemCurrentPrices(ctx, *deps.Db, suggested);
  if (!prices) {
    logging::L().Warnf("[suggestions] current prices: {}; the chips show base prices", prices.error());
    return std::move(*got);
  }
  // An item with no entry in the map keeps the price it came with.
  for (auto& s : *got) {
    if (auto it = prices->find(s.ItemID); it != prices->end()) s.PriceMinor = it->second;
  }
  return std::move(*got);
}

void suggestionsStrip(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  std::string locale = l10n::ResolveLocale(w, r);
  tmpl::List chips;
  for (const auto& s : suggestionsFor(r.context(), deps)) {
    chips.push_back(tmpl::Value(tmpl::Map{{"SKU", tmpl::Value(s.SKU)},
                                          {"Name", tmpl::Value(s.Name)},
                                          {"Price", tmpl::Value(l10n::FormatMoneyDisplay(s.PriceMinor, locale))},
                                          {"ImageURL", tmpl::Value(s.ImageURL)}}));
  }
  auto text = renderPartialText(w, r, "ui/partials/suggestions.html", "suggestions",
                                tmpl::Value(tmpl::Map{{"Suggestions", tmpl::Value(std::move(chips))}}));
  if (!text) {
    logging::L().Errorf("[suggestions] render: {}", text.error());
    // The fallback has the same id and is hidden, so a failed render looks like a strip with
    // nothing to offer.
    return writeHTML(w, 200, R"(<div id="suggestions" class="suggest-strip" hidden></div>)");
  }
  writeHTML(w, 200, *text);
}

}  // namespace

void registerSuggestions(auth::Router& router, const Deps& deps) {
  router.Handle("GET /ui/suggestions", bindDeps(deps, suggestionsStrip), auth::kSignedInRoute);
}

}  // namespace cv::pages::salescreen
