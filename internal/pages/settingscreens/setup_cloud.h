#pragma once
// Joining an existing cloud shop from the first-run wizard: the pairing and
// unpairing routes with their gates (a rate limit per source, the first-run
// gate, the wizard's guard), the refusal texts, the panel that asks before
// the shop's previous main till is replaced, and the shop the cloud holds as
// the wizard shows and applies it. Nothing is stored here but the shop
// currency the cloud named; the wizard's final submit commits the pairing.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pages/settingscreens/setup_countries.h"
#include "platform/template/value.h"

namespace cv {
class Error;
class Context;
}  // namespace cv
namespace cv::auth {
class Router;
class Service;
}  // namespace cv::auth
namespace cv::http {
class Request;
class Values;
}  // namespace cv::http
namespace cv::pages {
struct Deps;
}

namespace cv::pages::settingscreens {

class setupCloudState;
struct heldCloudPairing;

// The paired shop as the wizard shows it, derived from the held pairing.
struct cloudShop {
  std::string Name;
  bool HasName = false;
  std::string CountryCode, CountryNameKey;
  bool HasCountry = false;
  std::string Currency;
  std::optional<int> CurrencyDecimal;
  setupCountry Tax;
  std::string ShopType;
  bool Replaced = false;
  std::string ReplacedName;
};

std::string cloudPairErrorKey(const Error& err);
// A cloud time as "YYYY-MM-DD HH:MM UTC", unbreakable and isolated; "-" when unreadable.
std::string lastSeenText(std::string_view rfc3339);
cloudShop cloudShopView(const http::Request& r, const heldCloudPairing& held, const std::vector<setupCountry>& countries);
// The final submit's form with what the cloud holds in place of what the browser sent.
void applyCloudShop(const cloudShop& shop, http::Values& form);
void persistCloudShopCurrency(const Context& ctx, const Deps& deps, const cloudShop& shop);

// "POST /api/setup/cloud-pair" and "POST /api/setup/cloud-unpair".
void registerSetupCloudPair(auth::Router& router, const Deps& deps, auth::Service& svc,
                            std::shared_ptr<setupCloudState> state);
// The "Your shop" step's values.
tmpl::Value cloudShopValue(const cloudShop& shop);

}  // namespace cv::pages::settingscreens
