#pragma once
// The public self-order screens, as the package's route files and tests
// share them: the rule by which a request finds its basket, the table
// sessions' binding and cookies, the language bar, the shop's tiles and the
// device checkout's sale lines. Guests reach these screens without signing
// in, from any device of the shop's network.
//
// Whose basket a request acts on: a phone that scanned a table's code holds
// a table session (cookie "cv_self_order_session") with a basket of its own;
// a kiosk device (the till's own screen, or a device a person who may change
// settings made a kiosk) shares the kiosk basket; any other request is told
// to scan its table's code, and one whose session has ended is told so and
// never falls back to the kiosk basket.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv {
class Context;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http
namespace cv::pos {
class Service;
struct BasketLine;
struct ChargeInput;
struct SaleLineInput;
}  // namespace cv::pos
namespace cv::tables {
struct Table;
}

namespace cv::pages {
struct Deps;
struct SaleServices;
class pairRateLimiter;
}  // namespace cv::pages

namespace cv::pages::selforderscreens {

inline constexpr std::string_view kSessionCookie = "cv_self_order_session";
inline constexpr std::chrono::minutes kBusyWithLines{10};
inline constexpr std::chrono::seconds kBusyEmpty{90};
// Why the kiosk basket is emptied for the next customer.
inline constexpr std::string_view kClearedReason = "the basket was cleared";
// New table sessions, and checkouts, one source address may start in a minute.
inline constexpr int kAttemptsPerMinute = 20;

enum class basketRefusal {
  kNone,
  kScanTable,     // neither a table session nor a kiosk device
  kSessionEnded,  // the session cookie names a session that is gone
};

struct selfOrderBasket {
  std::shared_ptr<pos::Service> Basket;  // null on a refusal
  std::string Token;                     // the table session's; "" for the kiosk basket
  basketRefusal Refusal = basketRefusal::kNone;
};

// The till's own screen (a loopback peer) or a device whose kiosk cookie the
// till remembers. A failed read of the remembered devices counts as not one.
bool kioskDevice(const Deps& deps, http::Request& r);
// The request's basket by the rule above, a table session's from sale; a
// found session's last sight moves to now.
selfOrderBasket selfOrderSession(const Deps& deps, const SaleServices& sale, http::Request& r);
// Ends the table session (its pending legs go to the abandoned-tender
// handler) and removes its cookie; nothing for an empty token.
void releaseSelfOrderSession(http::ResponseWriter& w, const SaleServices& sale, std::string_view token);

enum class bindRefusal { kNone = 0, kTableBusy = 1, kTillBusy = 2 };
struct bindAnswer {
  bool Bound = false;
  bindRefusal Refusal = bindRefusal::kNone;
};
// Binds the request to the enabled table: its own live session is re-bound,
// otherwise a new session is made (the limiter counting the source address)
// and its cookie set.
bindAnswer bindSelfOrderTableSession(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                                     const SaleServices& sale, const tables::Table& table, Time now,
                                     pairRateLimiter* limiter);

// One button of the language bar.
struct selfOrderLanguage {
  std::string Code;
  std::string NativeName;
  bool Current = false;
};
// One entry per installed locale in the catalogue's order; none with fewer
// than two. The current one equals locale, else shares its base language.
std::vector<selfOrderLanguage> selfOrderLanguages(std::string_view locale);

// The shop's name on these screens: the stored name, else the configured one
// unless it is a placeholder; "" when neither.
std::string kioskShopName(const Context& ctx, const Deps& deps);

// The request's locale as if it carried no guest language cookie.
std::string localeWithoutGuestLanguage(const http::Request& r);
// Sets the guest language cookie for code, or removes it when code is the
// shop's own language (or a regional form of it).
void rememberGuestLanguage(http::ResponseWriter& w, std::string_view code);
void forgetGuestLanguage(http::ResponseWriter& w);

// --- The shop -----------------------------------------------------------------

struct shopItem {
  std::string ItemID;
  std::string Name;
  std::string Description;
  std::string CategoryID;
  std::string Code;
  int64_t PriceMinor = 0;
  bool HasModifiers = false;
  bool HasVariants = false;
  std::string ImageURL;
  bool IsIcon = false;  // ImageURL is a drawing of the icon library, shown whole rather than filling the tile
};

// Every sellable active item as a tile, by name: gift vouchers and items
// without a code left out; the per-batch look-ups (500 items each) degrade
// to plain tiles when they fail (degraded is then set, when given). Errors:
// the item list and the barcodes.
Result<std::vector<shopItem>> loadShopItems(const Context& ctx, const Deps& deps, bool* degraded = nullptr);
// Whether the basket checks out at the counter: the kiosk's payment mode is
// "counter", or the basket sits at a table.
bool selfOrderForcesCounterCheckout(const Deps& deps, const pos::Service& basket);

// --- Paying on the device -----------------------------------------------------

struct kioskSale {
  std::vector<pos::SaleLineInput> Lines;
  std::vector<pos::ChargeInput> Charges;
  int64_t TotalMinor = 0;
  bool TaxUnavailable = false;  // a tax-rate plug-in did not answer for a line
};
kioskSale kioskSaleLinesAndTotal(const Deps& deps, const pos::Service& basket, const std::vector<pos::BasketLine>& lines,
                                 std::string_view location_id);

// The active non-cash methods a guest may pay with alone: those a payment
// plug-in authorises, or that a managed reader marked for unattended use
// serves. Errors: the methods' and the plug-in registry's reads.
struct guestMethod {
  std::string ID;
  std::string Name;
};
Result<std::vector<guestMethod>> unattendedPaymentMethods(const Context& ctx, const Deps& deps,
                                                          const SaleServices& sale);
// Whether the kiosk can take payment for these lines itself: a method it
// takes unattended exists and no line needs an ID check. A failed read says
// it can (the checkout then tells what failed).
bool kioskTakesPayment(const Context& ctx, const Deps& deps, const SaleServices& sale,
                       const std::vector<pos::BasketLine>& lines);

}  // namespace cv::pages::selforderscreens
