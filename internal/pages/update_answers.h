#pragma once
// What the update screens, the first-run wizard and the till's other screens
// share about software updates: who may update in-app, the note where an
// update cannot be installed here, whether the till is too busy to be
// interrupted, the failure codes of an install and the update answer
// {"data", "error"} whose "error" is the translated message itself.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {

struct Deps;
struct SaleServices;

// The vendor's public download page, linked where a till cannot install by itself.
inline constexpr std::string_view kDownloadPage = "https://corvane.com/download";

// Outside the "sideload" and "direct" channels: plain "404 page not found", 404, and true.
bool refuseInAppUpdate(http::ResponseWriter& w, http::Request& r);
// The operating system the server runs on ("linux", "windows", "darwin", "android").
std::string serverOS();
// The note where a newer release exists but this install cannot install it.
std::string updateUnavailableHTML(std::string_view locale, std::string_view version, std::string_view os);
std::string setupUnavailableHTML(std::string_view locale, std::string_view version, std::string_view os);

// An automatic install must wait: a shift is being closed, or a basket of the
// till, the kiosk or one of sale's self-order sessions has lines. Safe from
// any thread.
bool autoUpdateBusy(const Deps& deps, const SaleServices& sale);
// Shift closes being handled right now; a close-shift request counts itself in for as long as it runs.
extern std::atomic<int64_t> shiftClosesInProgress;

// "unsupported", "signature", "network", "busy", "checksum", "no_archive",
// "release", "download" or "install".
std::string followErrorCode(const Error& err);
std::string_view updateApplyErrorKey(const Error& err);
// What a person is told of an update that was not installed, in locale: the
// text of updateApplyErrorKey, or for a disk short of room how much the
// update needs and how much is free.
std::string updateApplyErrorText(std::string_view locale, const Error& err);
bool updateApplyAlreadyCurrent(const std::optional<Error>& err);

void respondUpdateApply(http::ResponseWriter& w, int status, bool ok, std::string_view text);
void respondUpdateApplyCurrent(http::ResponseWriter& w, std::string_view locale);
void respondUpdateApplyInstalled(http::ResponseWriter& w, std::string_view locale, std::string_view version);
// Logs "[tag] err" (INFO below 500, ERROR from 500) when there is one, then the refusal with key's text.
void respondUpdateApplyError(http::ResponseWriter& w, http::Request& r, int status, std::string_view key,
                             std::string_view tag, const std::optional<Error>& err);
// The same for an update that failed with err: its text from updateApplyErrorText.
void respondUpdateApplyFailure(http::ResponseWriter& w, http::Request& r, int status, std::string_view tag,
                               const Error& err);

}  // namespace cv::pages
