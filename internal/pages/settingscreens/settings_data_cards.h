#pragma once
// The settings page's cards about the records the till keeps: where its
// archived end-of-day reports live (the report retention card) and the data
// management tools (history reset and its archives, a customer's erasure, the
// catalogue clean-up, the export, the first run's pending plug-ins, the
// signing-device notice and the sample data). The views only read; every act
// goes through its own route.

#include <optional>
#include <string>
#include <string_view>

#include "platform/template/value.h"

namespace cv {
class Context;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {
struct Deps;
struct PluginServices;
}  // namespace cv::pages

namespace cv::pages::signing {
struct tseProvisioningState;
}  // namespace cv::pages::signing

namespace cv::pages::settingscreens {


// The retention card's view keys: "reportRetentionMode" (the trimmed stored
// mode; "till" when empty or not one of the three), "reportRetentionModes"
// (the three choices), "reportArchiveCoverage" (Earliest,
// Latest as local dates, Count), "reportArchiveCloud" (Show, Pending, Refused,
// PendingText) and the export form's first and last day.
void addRetentionCard(tmpl::Map& data, const Context& ctx, const Deps& deps, std::string_view locale,
                      std::string_view stored_mode);

// The data card's view keys: "canManageData", "resetBatches", "exportEntries",
// "pendingBasePlugins", the signing-device block's keys and the export
// form's days, for the signed-in user (the tools need "data_management").
void addDataCard(tmpl::Map& data, const Context& ctx, const Deps& deps, const PluginServices& plugins, http::Request& r,
                 std::string_view locale);

// What the signing-device block says for a provisioning record: its message
// key and, for a refused order, the key of the reason. None for a record that
// needs no notice.
struct tseProvisioningView {
  std::string MessageKey;
  std::string ReasonKey;
};
std::optional<tseProvisioningView> tseProvisioningViewFor(const std::optional<signing::tseProvisioningState>& record);
// Whether the block offers Retry, and Dismiss (false for a country whose
// fiscal gate may refuse sales).
bool tseRetryable(const signing::tseProvisioningState& record);
bool tseCanDismiss(const signing::tseProvisioningState& record);

// The signing-device block alone, for a record that needs a notice, in the
// request's language; an empty answer for any other (the block goes away).
void renderTSEProvisioningBlock(http::ResponseWriter& w, http::Request& r,
                                const std::optional<signing::tseProvisioningState>& record);

}  // namespace cv::pages::settingscreens
