#pragma once
// The one-value cards of the settings page: how the till takes payment and
// numbers orders, when it locks, how its kiosk and window behave, how the
// sale screen browses, and the catalogue, stock, barcode and telemetry
// switches. Each route validates, checks the permission (or asks for a
// manager's PIN), writes, audits and answers, in that order.

namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::settingscreens {


// "POST /api/settings/payments-default", "/payments-fee", "/order-no-scheme"
// and "/order-type-prompt".
void registerPaymentOrderSettings(auth::Router& router, const Deps& deps);
// "POST /api/settings/idle-lock", "/kiosk-idle-reset", "/kiosk-payment-mode",
// "/window-mode", "/launch-on-startup", "/browsing-mode" and "/exit-to-os".
void registerDeviceSettings(auth::Router& router, const Deps& deps);
// "POST /api/settings/catalog-import-barcode-default", "/catalog-pre-pack-unit-price",
// "/allow-negative-inventory", "/barcode-symbology" and "/telemetry".
void registerCatalogSettings(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::settingscreens
