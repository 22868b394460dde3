/*
 * Serves the data API's import request from upload to answer. handleImport checks the permission,
 * reads the form or multipart body into an importUpload, picks one installed entry, narrows the
 * entities to those granted, and then branches on the entry's Source. An "api" or "file" entry
 * goes through a row import that returns counts and samples; any other entry gets the file by
 * handle and its answer is passed on. Helpers that return false or null have already written the
 * failure, so callers just return. stagedGuard deletes the staged file unless handed says that a
 * run or the handle registry took it over.
 */
#include "internal/pages/dataapi/import_dispatch.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "catimport/importstage/importstage.h"
#include "catimport/upload/upload.h"
#include "internal/audit/audit_repo.h"
#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/eventbus/bus.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/authz.h"
#include "internal/pages/dataapi/data_api.h"
#include "internal/pages/deps.h"
#include "internal/pages/pluginimport/import_response.h"
#include "internal/pages/route_bind.h"
#include "internal/pages/pluginimport/rows_import.h"
#include "internal/pages/pluginimport/upload_files.h"
#include "internal/pluginreg/entry_views_repo.h"
#include "internal/plugins/import_files.h"
#include "internal/stagedupload/stagedupload.h"
#include "platform/http/http.h"
#include "platform/http/multipart.h"

namespace cv::pages::dataapi {

using pluginimport::decodeImportResponse;
using pluginimport::grantedImportEntities;
using pluginimport::importResponse;
using pluginimport::pluginAskLocale;
using pluginimport::removeQuietly;

namespace {

// Checked inside handleImport, since the route itself is mounted with auth::kSignedInRoute.
constexpr std::string_view kImportPermission = "import_export";
// 262144 bytes, the size of the one buffer that all parts of a request share. Both read loops cap
// each read at it, which is what keeps them inside the buffer.
constexpr size_t kCopyChunk = 256 * 1024;

// Store and plug-in failures are logged; the manager reads the till's own
// words for "something went wrong".
void importServerError(http::ResponseWriter& w, http::Request& r, std::string_view what, const Error& err) {
  // The cause goes to the log only; the client gets a translated general text with status 500, so
  // database and plug-in details stay out of the answer.
  logging::L().Errorf("[import-dispatch] {}: {}", what, err);
  dataAPIFail(w, 500, l10n::T(l10n::RequestLocale(r), "common.error.server").str());
}

std::string tooLarge() { return fmt::format("uploaded file exceeds the {}-byte maximum", kImportUploadLimit); }

// What a read of the body failed on: the body cap, or anything else.
bool overCap(const Error& e) { return Is(e, http::ErrBodyTooLarge) || Is(e, http::ErrMessageTooLarge); }

std::string mediaType(std::string_view content_type) {
  // Without a semicolon find gives npos and substr keeps the whole header. "Multipart/Form-Data;
  // boundary=x" becomes "multipart/form-data", so letter case and parameters do not affect the
  // comparison in readImportRequest.
  size_t semi = content_type.find(';');
  return ToLowerASCII(TrimSpace(content_type.substr(0, semi)));
}

// Forgets the staged upload, its file deleted.
void dropStaged(importUpload& out) {
  removeQuietly(out.path);
  // With the path cleared, the stagedGuard in handleImport no longer holds the name of a file that
  // is already gone.
  out.path.clear();
  out.has_file = false;
  out.size = 0;
}

// Answers an upload that cannot be read, leaving no staged file behind; false
// for readImportMultipart to return.
bool failUpload(http::ResponseWriter& w, importUpload& out, int status, std::string_view message) {
  // This also covers a failure in a later part: a file staged earlier from the same body is
  // deleted before the answer is written.
  dropStaged(out);
  dataAPIFail(w, status, message);
  return false;
}

// What copying a file part into the staged file came to.
struct partCopy {
  int64_t copied = 0;
  // At most one of the two is set, since the loop stops at the first failure. A chunk whose write
  // failed is not counted in copied.
  std::optional<Error> read_err, write_err;
};

partCopy copyFilePart(http::MultipartReader::Part& part, int fd, std::vector<char>& buf) {
  partCopy out;
  // One byte past the cap tells an oversized file from one that fits.
  while (out.copied <= kImportUploadLimit) {
    // With full reads, 4096 chunks of 262144 bytes reach the limit of 1073741824 exactly; want is
    // then 1, and if that byte exists copied ends at 1073741825 and the loop stops. stageFilePart
    // tests for that excess.
    size_t want = static_cast<size_t>(std::min<int64_t>(kCopyChunk, kImportUploadLimit + 1 - out.copied));
    auto n = part.Read(std::span<char>(buf.data(), want));
    if (!n) {
      out.read_err = n.error();
      break;
    }
    // A read of zero bytes is the end of the part, not an error.
    if (*n == 0) break;
    if (auto st = pluginimport::writeAllTo(fd, buf.data(), *n); !st) {
      out.write_err = st.error();
      break;
    }
    out.copied += static_cast<int64_t>(*n);
  }
  return out;
}

// Streams the file part into a new staged upload; false after it answered
// the failure.
bool stageFilePart(http::ResponseWriter& w, http::MultipartReader::Part& part, std::vector<char>& buf,
                   importUpload& out) {
  // Kept as the client sent it and passed on to the plug-in as a label; the staged path comes from
  // createImportUploadFile, which is not given this name.
  out.file_name = part.FileName();
  auto staged = pluginimport::createImportUploadFile();
  if (!staged) {
    logging::L().Errorf("[import-dispatch] stage upload: {}", staged.error());
    dataAPIFail(w, 500, "could not stage the uploaded file");
    return false;
  }
  auto [fd, path] = *staged;
  // Recorded before the first byte is copied, so that failUpload can find and delete a
  // half-written file.
  out.path = path;
  out.has_file = true;
  const partCopy copy = copyFilePart(part, fd, buf);
  std::optional<Error> close_err;
  // Closed before any check below returns, so the descriptor is released on each path. The result
  // is kept because some file systems report a failed write only at close.
  if (::close(fd) != 0) close_err = Errorf("close: {}", std::strerror(errno));
  out.size = copy.copied;
  if (copy.read_err) {
    // The client's body, not the disk: a cut-off or oversized stream.
    return failUpload(w, out, 400, overCap(*copy.read_err) ? tooLarge() : "invalid upload");
  }
  if (copy.write_err || close_err) {
    logging::L().Errorf("[import-dispatch] stage upload: copy={} close={}",
                        copy.write_err ? copy.write_err->message() : "<nil>",
                        close_err ? close_err->message() : "<nil>");
    return failUpload(w, out, 500, "could not stage the uploaded file");
  }
  // The copy itself succeeded here, so an oversized file shows only by its count: exactly the
  // limit passes, one byte more is refused and the file deleted.
  if (copy.copied > kImportUploadLimit) return failUpload(w, out, 400, tooLarge());
  return true;
}

// A value part, read up to kImportFormValueLimit bytes (NextPart skips the rest).
Result<std::string> readValuePart(http::MultipartReader::Part& part, std::vector<char>& buf) {
  std::string value;
  while (static_cast<int64_t>(value.size()) < kImportFormValueLimit) {
    // A longer value is cut at 1048576 bytes, not refused; the last read is shortened so that the
    // string never grows past the limit.
    size_t want = static_cast<size_t>(
        std::min<int64_t>(kCopyChunk, kImportFormValueLimit - static_cast<int64_t>(value.size())));
    auto n = part.Read(std::span<char>(buf.data(), want));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    value.append(buf.data(), *n);
  }
  return value;
}

}  // namespace

bool readImportMultipart(http::ResponseWriter& w, http::Request& r, importUpload& out) {
  auto reader = r.OpenMultipart();
  if (!reader) {
    // Nothing has been staged yet, so this answers directly instead of going through failUpload.
    dataAPIFail(w, 400, "invalid upload");
    return false;
  }
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    auto next = (*reader)->NextPart();
    if (!next) return failUpload(w, out, 400, overCap(next.error()) ? tooLarge() : "invalid upload");
    http::MultipartReader::Part* part = *next;
    // A null part without an error marks the end of the body and is the only successful way out of
    // the loop.
    if (!part) return true;
    const std::string& name = part->FormName();
    // A "file" part without a file name falls through both tests and is skipped, so the request
    // counts as having no file.
    if (name == "file" && !part->FileName().empty()) {
      // One upload per request; NextPart skips this part's bytes.
      if (out.has_file) return failUpload(w, out, 400, "invalid upload");
      if (!stageFilePart(w, *part, buf, out)) return false;
      continue;
    }
    if (name == "entry_key" || name == "entities" || name == "mode") {
      auto value = readValuePart(*part, buf);
      if (!value) return failUpload(w, out, 400, overCap(value.error()) ? tooLarge() : "invalid upload");
      (name == "entry_key" ? out.entry_key : name == "entities" ? out.entities : out.mode) = std::move(*value);
    }
    // Any other part is skipped by the next NextPart.
  }
}

namespace {

// The staged upload is this request's until a run or the registry takes it.
struct stagedGuard {
  // Held by reference because the path is filled in after the guard is made; the importUpload must
  // be declared first so that it outlives the guard.
  importUpload& up;
  bool handed = false;
  ~stagedGuard() {
    if (!handed) removeQuietly(up.path);
  }
};

// The request's fields, from a form or from a multipart body with its file
// staged; false after it answered the failure.
bool readImportRequest(http::ResponseWriter& w, http::Request& r, importUpload& up) {
  // Whatever is not a plain form is tried as multipart, including a request without a content
  // type, which the multipart reader then refuses with 400.
  if (mediaType(r.header().Get("Content-Type")) != "application/x-www-form-urlencoded") {
    return readImportMultipart(w, r, up);
  }
  // Without a file the larger cap set in handleImport is not needed. The 1048576 bytes hold for
  // the form as a whole, not for each value as in a multipart body.
  r.LimitBody(kImportFormValueLimit);
  if (!r.ParseForm()) {
    dataAPIFail(w, 400, "invalid upload");
    return false;
  }
  up.entry_key = r.PostFormValue("entry_key");
  up.entities = r.PostFormValue("entities");
  up.mode = r.PostFormValue("mode");
  return true;
}

// The installed entry with the key; with no key, the only one installed.
// Nothing after it answered the failure.
const pluginreg::ImportEntryRow* chooseImportEntry(http::ResponseWriter& w,
                                                   const std::vector<pluginreg::ImportEntryRow>& entries,
                                                   std::string_view key) {
  if (!key.empty()) {
    // The returned pointer leads into entries, so the caller must keep that vector alive and
    // unchanged while it uses the entry.
    for (const auto& e : entries) {
      if (e.Key == key) return &e;
    }
    dataAPIFail(w, 404, "no installed import entry with that key");
    return nullptr;
  }
  // handleImport has already answered an empty list, so anything but one entry here means several,
  // and only a key can tell them apart.
  if (entries.size() == 1) return &entries.front();
  dataAPIFail(w, 400, "multiple import entries installed — specify entry_key");
  return nullptr;
}

// An "api" entry takes no file, every other one needs one; false after it
// answered the failure.
bool checkFileForEntry(http::ResponseWriter& w, const pluginreg::ImportEntryRow& entry, bool has_file) {
  if (entry.Source == "api" && has_file) {
    dataAPIFail(w, 400, "this import entry reads from another system and takes no file");
    return false;
  }
  if (entry.Source != "api" && !has_file) {
    dataAPIFail(w, 400, "file required");
    return false;
  }
  return true;
}

void writeRelayedAnswer(http::ResponseWriter& w, const importResponse& answer) {
  // ordered_json writes the keys in the order they are added, so message comes before counts.
  nlohmann::ordered_json data{{"message", answer.Message.empty() ? "import plugin accepted the request"
                                                                 : answer.Message}};
  if (!answer.Counts.empty()) data["counts"] = answer.Counts;
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  nlohmann::ordered_json body{{"data", std::move(data)}, {"error", nullptr}};
  w.Write(body.dump() + "\n").Ignore("the client hung up; there is no one left to answer");
}

// The one audit row of a dispatch to an entry without a source: who handed
// which file (by its hash) to which entry, and how the plug-in took it.
void auditDispatch(const Deps& deps, http::Request& r, const pluginreg::ImportEntryRow& entry,
                   const std::string& sha256, std::string_view outcome) {
  nlohmann::ordered_json details{{"plugin", entry.PluginID},
                                 {"entry_key", entry.Key},
                                 {"file_sha256", sha256},
                                 {"outcome", outcome}};
  const std::string actor = auth::UserID(r), at = auditTimeNow();
  audit::AuditRecord rec{
      .ActorID = actor, .EntityType = "catalog", .EntityID = "-", .Action = "import_dispatch", .CreatedAt = at};
  // Written even when the client went away meanwhile: the plug-in had the file.
  if (auto st = audit::AuditRepo().InsertAuditOrdered(Context::Background(), *deps.Db, rec, details); !st) {
    // A failed audit insert is logged and goes no further; the client still gets the answer about
    // its import.
    logging::L().Errorf("[import-dispatch] {}: audit: {}", entry.PluginID, st.error());
  }
}

// An entry without a source: the plug-in gets the file and answers alone.
void relayFileToPlugin(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                       const pluginreg::ImportEntryRow& entry, const std::vector<std::string>& granted,
                       stagedGuard& staged) {
  const importUpload& up = staged.up;
  // Hashed first, while the request still owns the file, because each outcome below is audited
  // with this value. A file that cannot be hashed is not offered to the plug-in.
  auto hashed = [&]() -> Result<std::string> {
    auto opened = upload::FileUpload::Open(up.path);
    if (!opened) return Fail(opened.error());
    return importstage::hashImportUpload(**opened);
  }();
  if (!hashed) {
    logging::L().Errorf("[import-dispatch] hash staged file: {}", hashed.error());
    return dataAPIFail(w, 500, "could not stage the uploaded file");
  }
  auto outcome = [&](std::string_view what) { auditDispatch(deps, r, entry, *hashed, what); };
  // The plug-in gets a number to read by, not a path. Until registering succeeds handed stays
  // false, so a failure here leaves the deletion to stagedGuard.
  auto handle = plugins::OpenImportFile(entry.PluginID, up.path);
  if (!handle) {
    logging::L().Errorf("[import-dispatch] register staged file: {}", handle.error());
    outcome("not_staged");
    return dataAPIFail(w, 500, "could not stage the uploaded file");
  }
  staged.handed = true;
  struct handleGuard {
    const std::string& plugin;
    int32_t handle;
    // Runs on each return below, whether the plug-in accepted, declined or failed, so the handle
    // does not outlive the request.
    ~handleGuard() { plugins::CloseImportFile(plugin, handle); }
  } closing{entry.PluginID, *handle};

  // The request's mode is not sent, since preview and commit belong to row imports.
  nlohmann::ordered_json payload{{"entry_key", entry.Key},
                                 {"entities", granted},
                                 {"file_handle", *handle},
                                 {"file_name", up.file_name},
                                 {"file_size", up.size},
                                 {"locale", pluginAskLocale(r)}};
  auto asked =
      eventbus::SharedBus(deps.Db).AskPlugin(r.context(), entry.PluginID, "import.requested.ask", payload.dump());
  // Four ways of not succeeding are kept apart, each with its own audit word: the ask failed
  // (500), nobody answered (400), the answer could not be decoded (500), or the plug-in said no
  // (400, with its own reason if it gave one).
  if (!asked) {
    outcome("failed");
    return importServerError(w, r, "ask import plugin", asked.error());
  }
  if (!asked->Answered) {
    outcome("no_response");
    return dataAPIFail(w, 400, "import plugin did not respond");
  }
  auto answer = decodeImportResponse(asked->Answer);
  if (!answer) {
    outcome("invalid_response");
    return dataAPIFail(w, 500, "import plugin returned an invalid response");
  }
  if (!answer->OK) {
    outcome("declined");
    return dataAPIFail(w, 400, answer->Error.empty() ? "import plugin declined without a reason" : answer->Error);
  }
  outcome("accepted");
  writeRelayedAnswer(w, *answer);
}

nlohmann::ordered_json sampleJSON(const pluginimport::rowSyncSample& s) {
  nlohmann::ordered_json j;
  // Row and action are present in each sample; the other keys appear only when they hold
  // something, so a reader must take a missing key as empty.
  j["row"] = s.Row;
  if (!s.ExternalID.empty()) j["external_id"] = s.ExternalID;
  if (!s.Name.empty()) j["name"] = s.Name;
  j["action"] = s.Action;
  if (!s.Changes.empty()) j["changes"] = s.Changes;
  if (!s.Issue.empty()) j["issue"] = s.Issue;
  if (!s.IssueCode.empty()) j["issue_code"] = s.IssueCode;
  if (!s.IssueArgs.empty()) j["issue_args"] = s.IssueArgs;
  return j;
}

// A row import, answered as the data API's JSON.
void runRowsImport(http::ResponseWriter& w, http::Request& r, const Deps& deps, const std::vector<std::string>& granted,
                   const std::string& mode, pluginimport::stagedRowsFile* file,
                   const pluginreg::ImportEntryRow& entry) {
  auto out = pluginimport::executeRowsImport(r, deps, granted, mode, file, entry);
  // An error carries its own status and text and ends the request here; past this block the code
  // relies on out holding a rowsImportResult.
  if (auto* err = std::get_if<pluginimport::apiImportError>(&out)) {
    dataAPIRespond(w, err->status, false, err->msg).Ignore("the client hung up; there is no one left to answer");
    return;
  }
  const auto& done = std::get<pluginimport::rowsImportResult>(out);
  nlohmann::ordered_json samples = nlohmann::ordered_json::array();
  for (const auto& s : done.Result.Samples) samples.push_back(sampleJSON(s));
  nlohmann::ordered_json data{
      {"message", done.Message.empty() ? "import plugin accepted the request" : done.Message},
      {"mode", mode},
      {"counts",
       {{"new", done.Result.New},
        {"updated", done.Result.Updated},
        {"unchanged", done.Result.Unchanged},
        {"issues", done.Result.Issues}}},
      {"samples", std::move(samples)}};
  // Two sets of counts are kept apart: counts is what the row sync reports, plugin_counts is what
  // the plug-in said of its own work.
  if (!done.PluginCounts.empty()) data["plugin_counts"] = done.PluginCounts;
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  nlohmann::ordered_json body{{"data", std::move(data)}, {"error", nullptr}};
  w.Write(body.dump() + "\n").Ignore("the client hung up; there is no one left to answer");
}

void handleImport(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  // Comes before the body is touched, so a caller without the permission cannot get a file staged.
  if (!canPerform(deps, r, kImportPermission)) return dataAPIFail(w, 403, "manager only");
  // Comes to 1074790400 bytes: the largest file plus 1 MiB for the values and the multipart
  // framing around them.
  r.LimitBody(kImportUploadLimit + kImportFormValueLimit);

  importUpload up;
  stagedGuard guard{up};
  if (!readImportRequest(w, r, up)) return;

  const Context& ctx = r.context();
  auto entries = pluginreg::PluginEntryViewsRepo().ListImportEntries(ctx, *deps.Db);
  if (!entries) return importServerError(w, r, "list import entries", entries.error());
  if (entries->empty()) return dataAPIFail(w, 400, "no import plugin installed");
  const pluginreg::ImportEntryRow* entry = chooseImportEntry(w, *entries, TrimSpace(up.entry_key));
  if (!entry || !checkFileForEntry(w, *entry, up.has_file)) return;

  auto granted = grantedImportEntities(ctx, deps, up.entities, *entry);
  if (!granted) return importServerError(w, r, "check import entities", granted.error());
  // Having no entity left is down to the request and gives 400, whereas the failed lookup above
  // gives 500.
  if (granted->empty()) {
    return dataAPIFail(
        w, 400,
        "no importable entities — none of the requested entities are both declared by the import entry and "
        "granted the matching :write permission");
  }

  // Only trimmed here, not validated: the row import judges the text, and an entry without a
  // source ignores it.
  std::string mode(TrimSpace(up.mode));
  // checkFileForEntry has ruled out a file for this source, so null is passed and there is nothing
  // to hand over.
  if (entry->Source == "api") return runRowsImport(w, r, deps, *granted, mode, nullptr, *entry);
  if (entry->Source == "file") {
    pluginimport::stagedRowsFile file{.path = up.path, .name = up.file_name, .size = up.size};
    // Set before the call, because from here the row import answers for the staged file and the
    // guard must not delete it as well.
    guard.handed = true;
    return runRowsImport(w, r, deps, *granted, mode, &file, *entry);
  }
  relayFileToPlugin(w, r, deps, *entry, *granted, guard);
}

}  // namespace

void registerImportDispatch(auth::Router& router, const Deps& deps) {
  router.Handle("POST /api/data/import", bindDeps(deps, handleImport), auth::kSignedInRoute);
}

}  // namespace cv::pages::dataapi
