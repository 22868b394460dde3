/*
 * Builds the texts, HTML notes and JSON answers about software updates, and decides whether the
 * till is too busy for one. Install errors are first reduced to a short code by followErrorCode,
 * and updateApplyErrorKey then turns the code into a message key. The respond functions write the
 * complete answer, so a handler must send nothing after them. The only shared state is the atomic
 * count of running shift closes.
 */
#include "internal/pages/update_answers.h"

#include <nlohmann/json.hpp>

#include "internal/base/html_escape.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/logging/startup.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pos/service.h"
#include "internal/pos/session_manager.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/updates/release.h"
#include "internal/updates/updates.h"
#include "platform/http/http.h"

namespace cv::pages {

std::atomic<int64_t> shiftClosesInProgress{0};

namespace {

// Translates and escapes in one step; its result goes straight into HTML and must not be escaped
// again.
std::string t(std::string_view locale, std::string_view key) { return EscapeHTML(l10n::T(locale, key).str()); }

}  // namespace

// True means the answer has already been written and the caller must return at once; false means
// nothing was sent.
bool refuseInAppUpdate(http::ResponseWriter& w, http::Request&) {
  if (updates::InAppChannel()) return false;
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(404);
  w.Write("404 page not found\n").Ignore("the client hung up; there is no one left to answer");
  return true;
}

std::string serverOS() { return std::string(logging::BuildOS()); }

std::string updateUnavailableHTML(std::string_view locale, std::string_view version, std::string_view os) {
  std::string v = EscapeHTML(version);
  // The span is left open here, so each branch that uses head has to close it.
  std::string head = "<span>⬆ " + t(locale, "status.update_available") + " v" + v + " — ";
  if (os == "android") {
    auto data = [&](std::string_view attr, std::string_view key) { return " data-" + std::string(attr) + "=\"" + t(locale, key) + "\""; };
    // The button carries its translated messages as data attributes. For "downloaded" the raw
    // version goes into the message and the whole result is escaped once; passing v instead would
    // escape it twice.
    return head + "</span><button type=\"button\" class=\"btn secondary\" data-android-update-install data-testid=\"android-update-install\"" +
           data("downloading", "settings.update.android.downloading") + data("progress", "settings.update.android.progress") +
           data("installing", "settings.update.android.installing") + data("retry", "settings.update.android.retry") +
           data("again", "settings.update.android.install_again") + data("failed", "settings.update.android.failed") +
           data("locked", "auth.error.locked") + data("uptodate", "settings.update.up_to_date") +
           data("nobridge", "settings.update.android.no_bridge") + data("busy", "settings.update.android.busy") +
           " data-downloaded=\"" + EscapeHTML(l10n::TM(locale, "settings.update.android.downloaded", {{"version", std::string(version)}})) +
           "\">" + t(locale, "settings.update.download") + "</button>";
  }
  if (os == "windows" || os == "darwin") {
    return head + "</span><a rel=\"noopener\" target=\"_blank\" href=\"" + EscapeHTML(kDownloadPage) + "\">" +
           t(locale, "settings.update.download") + "</a>";
  }
  return "<span>⬆ " + t(locale, "status.update_available") + " v" + v + " — " + t(locale, "settings.update.unavailable_here") +
         "</span>";
}

// On Android the setup note has no install button; elsewhere it equals the ordinary note.
std::string setupUnavailableHTML(std::string_view locale, std::string_view version, std::string_view os) {
  if (os == "android") return "<span>⬆ " + t(locale, "status.update_available") + " v" + EscapeHTML(version) + "</span>";
  return updateUnavailableHTML(locale, version, os);
}

// A missing engine or session manager counts as idle. The answer holds only for the moment of the
// call, as a sale can begin right after it.
bool autoUpdateBusy(const Deps& deps, const SaleServices& sale) {
  if (shiftClosesInProgress.load() > 0) return true;
  if (deps.Engine && deps.Engine->HasItemsOrByHand()) return true;
  if (deps.KioskEngine && deps.KioskEngine->HasItemsOrByHand()) return true;
  return sale.SelfOrderSessions && sale.SelfOrderSessions->HasItems();
}

// The first match wins, with error kinds tested before message texts. A text like "download x:
// checksum mismatch" therefore gives "checksum", not "download". The text tests depend on the
// exact wording of the errors, so rewording one can turn its code into "install".
std::string followErrorCode(const Error& err) {
  const std::string& text = err.message();
  if (Is(err, selfupdate::ErrUnsupported)) return "unsupported";
  if (Is(err, updates::ErrSignature)) return "signature";
  if (Is(err, updates::ErrNetwork)) return "network";
  if (Is(err, selfupdate::ErrBusy)) return "busy";
  if (text.find("checksum") != std::string::npos) return "checksum";
  if (text.find("no release archive") != std::string::npos || text.find("no macOS .dmg") != std::string::npos) {
    return "no_archive";
  }
  if (text.starts_with("releases API")) return "release";
  if (text.starts_with("download")) return "download";
  return "install";
}

// Folds the codes into fewer messages; "no_archive", "download" and "install" all end in the
// general failure text.
std::string_view updateApplyErrorKey(const Error& err) {
  std::string code = followErrorCode(err);
  if (code == "busy") return "settings.update.error.busy";
  if (code == "network" || code == "release") return "settings.update.check_failed";
  if (code == "checksum" || code == "signature") return "settings.update.error.verify_failed";
  if (code == "unsupported") return "settings.update.unavailable_here";
  return "settings.update.error.failed";
}

// A full disk is handled ahead of the codes, because followErrorCode has none for it. Without the
// sizes in the error, the text without figures is used.
std::string updateApplyErrorText(std::string_view locale, const Error& err) {
  if (!Is(err, selfupdate::ErrNoRoomForUpdate)) return l10n::T(locale, updateApplyErrorKey(err)).str();
  const auto* room = As<selfupdate::NoRoomForUpdate>(err);
  if (!room) return l10n::T(locale, "settings.update.error.no_room").str();
  // In whole megabytes, the needed rounded up and the free down: a person
  // who frees the difference has room.
  constexpr uint64_t kMB = 1000 * 1000;
  // With 150,000,001 bytes needed and 149,999,999 free, this gives 151 and 149.
  const auto needed = static_cast<int64_t>((room->Needed + kMB - 1) / kMB);
  const auto free = static_cast<int64_t>(room->Free / kMB);
  return l10n::TM(locale, "settings.update.error.no_room_sized",
                  {{"needed", msgfmt::Value(needed)}, {"free", msgfmt::Value(free)}});
}

// Recognised by message text alone, so it depends on that wording; no error gives false.
bool updateApplyAlreadyCurrent(const std::optional<Error>& err) {
  return err && err->message().find("already on the latest version") != std::string::npos;
}

// Exactly one of "data" and "error" is non-null. text must be valid UTF-8, as dump() throws on
// anything else. Headers are set before WriteHeader, which sends them.
void respondUpdateApply(http::ResponseWriter& w, int status, bool ok, std::string_view text) {
  nlohmann::json j = ok ? nlohmann::json{{"data", {{"message", text}}}, {"error", nullptr}}
                        : nlohmann::json{{"data", nullptr}, {"error", text}};
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(j.dump() + "\n").Ignore("the client hung up; there is no one left to answer");
}

// Being up to date already is answered as a success, with "already_current" setting it apart from
// an install that was started.
void respondUpdateApplyCurrent(http::ResponseWriter& w, std::string_view locale) {
  nlohmann::json j = {{"data",
                       {{"already_current", true},
                        {"message", l10n::T(locale, "status.update_uptodate").str() + " (v" + updates::Running() + ")"}}},
                      {"error", nullptr}};
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(j.dump() + "\n").Ignore("the client hung up; there is no one left to answer");
}

void respondUpdateApplyInstalled(http::ResponseWriter& w, std::string_view locale, std::string_view version) {
  nlohmann::json j = {{"data", {{"message", l10n::T(locale, "status.update_restarting").str()}, {"version", version}}},
                      {"error", nullptr}};
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(j.dump() + "\n").Ignore("the client hung up; there is no one left to answer");
}

// The error's own text goes only to the log; the person sees the translated text of key.
void respondUpdateApplyError(http::ResponseWriter& w, http::Request& r, int status, std::string_view key,
                             std::string_view tag, const std::optional<Error>& err) {
  if (err) {
    if (status < 500) {
      logging::L().Infof("[{}] {}", tag, *err);
    } else {
      logging::L().Errorf("[{}] {}", tag, *err);
    }
  }
  respondUpdateApply(w, status, false, l10n::T(l10n::RequestLocale(r), key).str());
}

void respondUpdateApplyFailure(http::ResponseWriter& w, http::Request& r, int status, std::string_view tag,
                               const Error& err) {
  if (status < 500) {
    logging::L().Infof("[{}] {}", tag, err);
  } else {
    logging::L().Errorf("[{}] {}", tag, err);
  }
  respondUpdateApply(w, status, false, updateApplyErrorText(l10n::RequestLocale(r), err));
}

}  // namespace cv::pages
