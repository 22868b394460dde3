#pragma once
// The shop currency's confirmation at the first import: prices in a file are
// plain numbers, read with the decimals of the shop's currency, so a till
// whose currency was never confirmed asks which currency the file is in
// before any row is written. Confirming the current code needs only the
// import permission; switching to another needs "settings" or a manager's
// PIN. Confirmations run one at a time, and a commit holds the lock shared
// while it writes, so no row is written with another currency's decimals.

#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "catimport/importpreview/translator.h"
#include "internal/base/error.h"
#include "platform/http/values.h"

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {
struct Deps;
}

namespace cv::pages::importscreens {

// Held exclusively by a confirmation, shared by a commit's writes.
std::shared_mutex& currencyLock();

struct CurrencyConfirmInput {
  const importpreview::Translator* T = nullptr;
  std::string_view StagedID;   // "" for a direct upload
  const http::Values* Form = nullptr;  // the submitted fields, carried into the block
  std::string_view Choice;     // "confirm_currency" as sent
  std::string_view OverridePIN;
  // Parses the file again with these decimals; its error ends the request.
  std::function<Status(int decimals)> Reparse;
};

enum class CurrencyConfirmOutcome {
  kAnswered,   // the request was answered (the block, a refusal, a prompt)
  kConfirmed,  // the currency stands confirmed, possibly switched and re-parsed
};

// Runs under currencyLock, which the caller does not hold.
CurrencyConfirmOutcome confirmImportCurrency(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                                             const CurrencyConfirmInput& in);

}  // namespace cv::pages::importscreens
