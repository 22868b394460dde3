#pragma once
// The shop's display and money settings held in memory, so pages and the sale
// engines read them without the database: how they are loaded from the
// settings (every key with its default and parse rule), saved back, published
// to the rendering layer and applied to the sale engines. Plain values and
// functions; the shared copy lives in Deps under StateMu.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pos/basket.h"

namespace cv::config {
struct Config;
}
namespace cv::settings {
class Store;
}

namespace cv::pages {

struct Deps;
struct SaleServices;

struct RuntimeState {
  std::string Theme;                     // "theme"
  std::string Currency;                  // "store.currency"
  std::string CurrencyDisplay;           // "store.currency_display": "auto", "code", "symbol"
  std::string Country;                   // "store.country"
  std::string Region;                    // "store.region"
  std::string Locale;                    // "store.locale"
  bool TaxInclusive = false;             // "store.tax_inclusive"
  int64_t TaxRateBP = 0;                 // "store.tax_rate"
  int64_t ServiceChargeRateBasisPoints = 0;  // "store.service_charge_rate_pct"
  bool AllowNegativeInventory = false;   // "pos.allow_negative_inventory"
  double UIScale = 0;                    // "display.ui_scale"; 0 or below: none stored
  double BasketPanelWidthRem = 0;        // "display.basket_panel_width_rem"; 0: the layout's default
  bool BasketPanelWidthRemChanged = false;  // this change cleared the width
  int64_t IdleLockMinutes = 10;          // "auth.idle_lock_minutes"; 0: never
  std::string OSKMode;                   // "display.osk"
  int64_t KioskIdleResetSeconds = 60;    // "kiosk.idle_reset_seconds"
  std::string KioskPaymentMode;          // "kiosk.payment_mode": "kiosk", "counter"
  std::string WindowMode;                // "display.window_mode"
  bool LaunchOnStartup = false;          // "display.launch_on_startup"
  bool WindowModeChanged = false;        // this change set WindowMode
  bool LaunchOnStartupChanged = false;   // this change set LaunchOnStartup
  std::string BrowsingMode;              // "sale.browsing_mode"

  // The three change markers steer one save only; the shared copy never keeps them.
  void ClearChangeMarkers() { BasketPanelWidthRemChanged = WindowModeChanged = LaunchOnStartupChanged = false; }
};

using SettingsKV = std::map<std::string, std::string>;

// Every key read by one rule: a read error or a blank value takes the default
// (the first read error is answered beside the complete state).
std::pair<RuntimeState, Status> LoadStateChecked(const Context& ctx, const settings::Store& store,
                                                 const config::Config& cfg);
RuntimeState LoadState(const Context& ctx, const settings::Store& store, const config::Config& cfg);
// The settings that represent the state. A stored window mode or start-up flag
// is kept unless the state's change marker is set; a key whose stored value
// cannot be read is left out, so a save never overwrites what it could not see.
SettingsKV StateKV(const Context& ctx, const settings::Store& store, const RuntimeState& s);
// StateKV written in one transaction.
Status SaveState(const Context& ctx, const settings::Store& store, const RuntimeState& s);

std::string_view ClampWindowMode(std::string_view mode);
// 0 or below: 0; else within 22..60 rem, to two decimals.
double ClampBasketPanelWidthRem(double rem);
// "12.5" gives 1250; refused when not a finite number of 0 or more.
bool ParseServiceChargeRateBasisPoints(std::string_view text, int64_t& bp);
// Turkey forbids service charges.
bool ServiceChargeForbidden(std::string_view country);

// The currency and its display form, for the money formatters.
void InitCurrencyFromState(const RuntimeState& s);
// Every display value templates read, from the state and a few settings.
void publishCachedSettings(const Context& ctx, const settings::Store& store, const RuntimeState& s);

pos::Config engineConfigFor(const RuntimeState& s);
// Re-reads the money settings and hands them to every sale engine that does
// not have them yet, sale's table sessions among them; one re-application at
// a time in the process. A read error leaves every engine as it was.
void applyEngineConfig(const Context& ctx, const Deps& deps, const SaleServices& sale);

}  // namespace cv::pages
