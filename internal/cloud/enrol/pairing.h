#pragma once
// Pairing the till with a cloud shop by the code the shop's cloud account
// shows. From the settings page (Pair) the answer is taken at once; from the
// setup wizard (PairFirstTill) it is held until the wizard commits it, and
// the cloud may first ask about the shop's existing till. The till's current
// identity stays until the cloud answered well for the expected shop; then
// the new one replaces it in one settings write.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/cloud/enrol/enrol.h"

namespace cv::enroll {

extern const Error ErrPairCodeInvalid;      // "enter the pairing code from the shop's cloud account"
extern const Error ErrReplicaWithoutShop;   // "this till has not received its shop from its main till yet; ..."
extern const Error ErrPairOtherShop;        // "the pairing code belongs to a different shop than this till's main till"
extern const Error ErrPairAnswerRejected;   // "pair answer rejected", wrapped with the reason

// The shop's profile as the cloud sends it with a pairing.
struct PairProfile {
  std::string Name, Country, Currency;
  std::optional<int64_t> CurrencyDecimals;
  std::string CatalogMaster;
  std::string ShopType;       // one of the six shop types, else empty
  bool HadMainTill = false;
  std::string ReceiptPrefix;  // ^[A-HJ-LNPQSU-Z]{1,3}-$, else empty
};
// From the profile's JSON text; a plain field of the wrong type fails it.
Result<PairProfile> DecodePairProfile(std::string_view json);

struct ReplacedTill {
  std::string DeviceID, Name;
};

// The setup path's refusals (all 409), as details of the error.
struct StoreHasTillError {
  std::string Name, LastUsedAt;  // "pair: the shop already has a till"
};
struct ReplaceConfirmError {
  std::string DeviceID, Name, LastUsedAt;  // "pair: confirm replacing the shop's main till"
  std::optional<PairProfile> Store;
};
struct MainTillOnlineError {
  std::string LastSeen;  // "pair: the main till is still online"
};

// The held result of the setup path; nothing is stored until Commit.
struct FirstTillPairing {
  std::string DeviceID, Token, StoreID, MerchantID;
  std::optional<PairProfile> Store;
  std::optional<ReplacedTill> Replaced;
  Registered Commit(const Context& ctx, const config::Config& cfg, Settings& settings) const;
};

// The settings path: a till already in a shop is offered as a move first.
Registered Pair(const Context& ctx, const config::Config& cfg, Settings& settings, std::string_view code);
// The input checks alone; nothing is sent.
Status PairPrecheck(const Context& ctx, const config::Config& cfg, Settings& settings, std::string_view code);
Result<FirstTillPairing> PairFirstTill(const Context& ctx, const config::Config& cfg, std::string_view code,
                                       std::string_view device_name, std::string_view replace_device_id);

}  // namespace cv::enroll
