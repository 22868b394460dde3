/*
 * Takes issue reports from staff who hold the reporting permission: a page that opens the report
 * panel, a chip that loads on its own, and the upload that stores a report. The upload checks the
 * permission, caps the request, reads the files into memory one field at a time and passes
 * everything to issuereport::Save in one call. Any refusal on the way returns before that call, so
 * a report is never saved in part. readCappedOrReject does the reading, and refuseFile turns its
 * errors into answers.
 */
#include "internal/pages/helpscreens/issue_report_page.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/l10n/locale.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/issuereport/bundle.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/shell_page.h"
#include "platform/http/http.h"

namespace cv::pages::helpscreens {

namespace {

constexpr std::string_view kIssueReportPermission = "issue_reporting";

// The upload's files, each read whole within the limit.
struct reportFiles {
  // Empty when the field was not sent; a file of no bytes looks the same.
  std::string audio, video;
  std::vector<std::string> images;
};

// The first file of the field, read within the limit; nothing when the field
// holds no file. A file over the limit answers refusal.
Result<std::optional<std::string>> fileOf(const http::MultipartForm& form, std::string_view field) {
  // Three outcomes: an error when the file cannot be opened or read or is too large, an empty
  // optional when there is none, and otherwise the content. Further files in the same field are
  // ignored.
  auto it = form.file.find(field);
  if (it == form.file.end() || it->second.empty()) return std::optional<std::string>();
  auto reader = it->second.front().Open();
  if (!reader) return Fail(reader.error());
  auto data = readCappedOrReject(**reader, kIssueReportUploadLimit);
  if (!data) return Fail(data.error());
  return std::optional<std::string>(std::move(*data));
}

// A file over the limit gets the field's own refusal; one that cannot be read, the upload's.
void refuseFile(http::ResponseWriter& w, http::Request& r, const Error& err, std::string_view too_large) {
  // Recognises the size refusal by the start of the message readCappedOrReject builds; rewording
  // it there would turn this answer into the general upload error.
  if (err.message().starts_with("exceeds ")) return http::PlainError(w, too_large, 400);
  LocalizedError(w, r, 400, "common.error.invalid_upload");
}

void saveIssueReport(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  // Comes before the body is parsed, so a refused user's upload is not read into memory here.
  if (!canPerform(deps, r, kIssueReportPermission))
    return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
  // The whole request is capped, whatever part of it was read before this handler.
  if (r.content_length() > kIssueReportUploadLimit) return LocalizedError(w, r, 400, "common.error.invalid_upload");
  // The test above sees just the declared length; this limit also holds for a body that declares
  // none.
  r.LimitBody(kIssueReportUploadLimit);
  if (!r.ParseMultipartForm(kIssueReportUploadLimit) || !r.multipart_form()) {
    return LocalizedError(w, r, 400, "common.error.invalid_upload");
  }
  const http::MultipartForm& form = *r.multipart_form();
  std::string note(TrimUnicodeSpace(form.value.Get("note")));
  reportFiles up;
  auto audio = fileOf(form, "audio");
  if (!audio) return refuseFile(w, r, audio.error(), "voice recording too large");
  up.audio = audio->value_or("");
  // Pictures or a video alone are not enough. The check needs the audio, so it follows that field,
  // and it precedes the video so that a report without a description is refused before the larger
  // file is read.
  if (note.empty() && up.audio.empty()) return http::PlainError(w, "a description (typed or spoken) is required", 400);
  auto video = fileOf(form, "video");
  if (!video) return refuseFile(w, r, video.error(), "screen recording too large");
  up.video = video->value_or("");
  if (auto it = form.file.find("image"); it != form.file.end()) {
    // Every file of the "image" field is kept, in the order sent, and a single bad one refuses the
    // whole report. Their number has no limit of its own; the cap on the request bounds their
    // total.
    for (const auto& f : it->second) {
      auto reader = f.Open();
      if (!reader) return http::PlainError(w, "screenshot unreadable", 400);
      auto data = readCappedOrReject(**reader, kIssueReportUploadLimit);
      if (!data) return refuseFile(w, r, data.error(), "screenshot too large");
      up.images.push_back(std::move(*data));
    }
  }
  std::string locale = l10n::RequestLocale(r);
  auto known = l10n::AvailableLocales();
  // A locale the till does not offer is passed on as empty text, and the report is still saved.
  if (std::find(known.begin(), known.end(), locale) == known.end()) locale.clear();
  auto id = issuereport::Save(note, locale, up.audio, up.video, up.images);
  if (!id) {
    // True means the answer for a full disk has been written, so nothing more may be sent.
    if (answerIfNoSpace(w, r, id.error(), "issuereport")) return;
    logging::L().Errorf("[issuereport] {}", id.error());
    return LocalizedError(w, r, 500, "issuereport.save_error");
  }
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  // The id goes through dump() so that it is quoted and escaped as JSON; an id of abc gives
  // {"data":{"id":"abc"},"error":null}.
  w.Write(R"({"data":{"id":)" + nlohmann::json(*id).dump() + R"(},"error":null})" + "\n")
      .Ignore("the client hung up; there is no one left to answer");
}

}  // namespace

Result<std::string> readCappedOrReject(http::Reader& r, int64_t limit) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = r.Read(std::span<char>(buf, sizeof buf));
    if (!n) return Fail(n.error());
    // A read of zero bytes is the end of the file.
    if (*n == 0) break;
    out.append(buf, *n);
    // Tested after each piece is added, so out can pass the limit by up to one buffer, 65,536
    // bytes, before the refusal. A file of exactly the limit is accepted.
    if (static_cast<int64_t>(out.size()) > limit) return Fail(Errorf("exceeds {} byte limit", limit));
  }
  return out;
}

void registerIssueReportPage(auth::Router& router, const Deps& deps) {
  router.Handle(
      "/report-issue",
      [&deps](http::ResponseWriter& w, http::Request& r) {
        if (!canPerform(deps, r, kIssueReportPermission)) {
          return render::RenderError(w, r, 403, "common.error.manager_or_admin_required");
        }
        std::string locale = l10n::ResolveLocale(w, r);
        tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.report_an_issue").str())},
                       {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                       {"menuItems", menuItemsValue(deps)},
                       {"openBugReportPanel", tmpl::Value(true)}};
        renderShellPage(w, r, "ui/pages/report_issue.html", tmpl::Value(std::move(data)));
      },
      auth::kSignedInRoute);
  router.Handle(
      "GET /ui/bugreport-chip",
      [&deps](http::ResponseWriter& w, http::Request& r) {
        w.header().Set("Cache-Control", "no-store");
        // Without the permission the answer is an empty 200 and not a 403: the page that asks
        // simply gets nothing to show in the chip's place.
        if (!canPerform(deps, r, kIssueReportPermission)) {
          w.WriteHeader(200);
          return;
        }
        render::RenderPartial("ui/partials/bugreport_chip.html", tmpl::Map{})(w, r);
      },
      {.background = true});
  // saveIssueReport checks the permission again, because this route can be called without opening
  // the page or the chip; kSignedInRoute alone does not ask for it.
  router.Handle(
      "POST /api/issue-reports", [&deps](http::ResponseWriter& w, http::Request& r) { saveIssueReport(deps, w, r); },
      auth::kSignedInRoute);
}

}  // namespace cv::pages::helpscreens
