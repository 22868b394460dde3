#pragma once
// The screens of diagnostic mode: the settings card where a manager turns a
// support session on with support's one-time code and off again, the chip
// every page shows to every role while a session is active, the audit rows of
// session actions and the inventory events recorded at boot and after each
// activation.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "platform/template/value.h"

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::settingscreens {


struct diagnosticsView {
  bool Active = false;
  std::string SessionID;
  std::string Since;
  int64_t PendingBatches = 0;
  int64_t PendingEvents = 0;
  bool ConfirmStop = false;
  std::string ErrKey;
  bool Activated = false;
  bool Stopped = false;
  int64_t StoppedBatches = 0;
  int64_t StoppedEvents = 0;
  std::string EndedReason;
  std::string EndedAt;
  std::string LogFolder;
  std::string Summary;
};

// The cloud's refusal of an activation code.
struct CloudError {
  int Status = 0;
  std::string Code;
  std::string Message;
};
// The till has no complete cloud identity; callers test for it with Is.
extern const Error ErrNotRegistered;
// Asks the cloud for a session id for support's code.
Result<std::string> activateDiagnostics(const Context& ctx, std::string_view code);
// The message key shown for a failed activation.
std::string activationErrKey(const Error& err);

// The view as template data, for the settings page's card.
tmpl::Value diagnosticsViewValue(const diagnosticsView& view);
diagnosticsView diagnosticsViewFor(const Context& ctx, const Deps& deps, std::string_view locale);
// The card body followed by the chip sent out of band.
void renderDiagnosticsBlock(http::ResponseWriter& w, http::Request& r, const Deps& deps, const diagnosticsView& view);
void renderDiagnosticsChip(http::ResponseWriter& w, http::Request& r, const Deps& deps);
// One audit row of a session action; a failure is logged.
void auditDiagnostics(const Context& ctx, const Deps& deps, std::string_view actor, std::string_view action,
                      const nlohmann::json& data);
// The environment and plug-in events of an active session.
void emitDiagnosticsInventory(const Context& ctx, const Deps& deps);

// "GET /ui/diagnostics-chip" and the three card actions under "/api/settings/diagnostics/".
void registerDiagnosticsSettings(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::settingscreens
