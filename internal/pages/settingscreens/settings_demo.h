#pragma once
// Removing the sample data a till was loaded with: all of it that the shop
// has not come to rely on at once, or one kept item or promotion code at a
// time (removed anyway, or kept as the shop's own). Only this till's own
// database is touched.

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace cv::auth {
class Router;
}
namespace cv::pos {
class Service;
}
namespace cv::demo {
struct KeptDemoItem;
struct KeptDemoCustomer;
struct KeptDemoPromo;
}  // namespace cv::demo

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::settingscreens {


// "cashier" when the register's basket holds a sample item, variant or
// customer, else "kiosk" when the kiosk's basket does, else "". Either engine
// may be absent.
std::string demoDataInLiveBasket(const std::shared_ptr<pos::Service>& reg, const std::shared_ptr<pos::Service>& kiosk);

// The kept records of one kind as the page lists them; nothing for none.
void writeKeptDemoItemsHTML(std::string& out, std::string_view locale, std::span<const demo::KeptDemoItem> kept);
void writeKeptDemoCustomersHTML(std::string& out, std::string_view locale,
                                std::span<const demo::KeptDemoCustomer> kept);
void writeKeptDemoPromosHTML(std::string& out, std::string_view locale, std::span<const demo::KeptDemoPromo> kept);

// "POST /api/settings/remove-demo-catalogue", "/demo-item/{id}/remove|keep"
// and "/demo-promo/{code}/remove|keep".
void registerDemoSettings(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::settingscreens
