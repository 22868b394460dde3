#pragma once
// The refund of a completed sale, line by line: the refund screen
// ("/refund/{receipt}"), its live total and the refund itself, which pays the
// money back through the method's payment plug-in and records a return.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
struct DeviceServices;
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::refunds {

// The screen and the refund ask the sale services' fiscal gate; the refund
// asks its signer too, and the money goes back through its payment plug-ins.
void registerRefund(auth::Router& router, const Deps& deps, const DeviceServices& devices, const SaleServices& sale);

// The message key a payment plug-in's refusal of a refund shows: its
// "decline_code" "refund_partial" or "outcome_unknown"/"refund_outcome_unknown"
// (also a plug-in the host stopped mid-refund), else
// "refund.error.provider_declined".
std::string refundDeclineKey(const Error& err);

// The id the plug-in is asked under: the attempt id, ":" and the first 8
// bytes of the SHA-256 of {"payload", "returned_qty_by_line"} written with
// sorted keys, in hex. The same screen, quantities and method give the same
// id; "" for an empty attempt id.
std::string refundEventID(std::string_view attempt_id, const nlohmann::json& payload,
                          const nlohmann::json& returned_qty_by_line);

// A plug-in's answer with the card fields taken out, for the audit log.
std::string withoutCardData(std::string_view answer);

}  // namespace cv::pages::refunds
