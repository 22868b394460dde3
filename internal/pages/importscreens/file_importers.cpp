/*
 * Gives a catalogue upload to the one plug-in entry that claims it and renders the outcome. The
 * import page comes in through importThroughFilePlugin, which picks the entry, stages the upload
 * on a preview and runs the plug-in on a separate copy. The from-file route later takes the staged
 * upload back under the same owner string and commits it. Both paths meet in executeRowsImport and
 * renderImportSystemResult. When no entry is picked, the upload is rewound for the next importer.
 */
#include "internal/pages/importscreens/file_importers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "catimport/importparse/header_row.h"
#include "catimport/importstage/importstage.h"
#include "catimport/upload/upload.h"
#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/importscreens/system_import.h"
#include "internal/pages/pluginimport/rows_import.h"
#include "internal/pages/pluginimport/upload_files.h"
#include "internal/pages/route_bind.h"
#include "internal/pluginreg/entry_views_repo.h"
#include "internal/plugins/manifest/manifest.h"
#include "platform/http/http.h"

namespace cv::pages::importscreens {

namespace {

// The copy loop holds at most 256 * 1024 = 262,144 bytes at a time, so a large upload is not read
// into memory whole.
constexpr size_t kCopyChunk = 256 * 1024;

// The extension from the last dot, unless a path separator follows it.
std::string fileFormat(std::string_view name) {
  // The dot is passed on with the extension: "list.csv" hands over ".csv", while "v1.2/list" gives
  // the empty string because a slash follows its last dot.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find_first_of("/\\", dot) != std::string_view::npos) return "";
  return plugins::manifest::NormalizeFileFormat(name.substr(dot));
}

// Counted in bytes, so a name in a multi-byte script keeps fewer than 255 characters.
constexpr size_t kMaxFileNameBytes = 255;

// The name as it reaches the plug-in and the answer: its last path element,
// cut to its first 255 bytes (whole characters); none for one that names no
// file. A name sent longer is never echoed whole.
std::string plainFileName(std::string_view name) {
  std::string base(BaseName(TrimSpace(name)));
  if (base == "." || base == "\\") return "";
  return std::string(CutUTF8(base, kMaxFileNameBytes));
}

// The active file entry of that plug-in and key; nothing when there is none.
Result<std::optional<pluginreg::ImportEntryRow>> fileRowsEntry(const Context& ctx, const Deps& deps,
                                                               std::string_view plugin, std::string_view key) {
  // The two ways to come back without an entry stay apart: a list that cannot be read is an error,
  // which the handler answers with 500, while no match is a successful result holding an empty
  // optional, answered with 404.
  auto entries = pluginreg::PluginEntryViewsRepo().ListImportEntries(ctx, *deps.Db);
  if (!entries) return Fail(entries.error());
  for (auto& e : *entries) {
    if (e.PluginID == plugin && e.Key == key && e.Source == "file") return std::optional(std::move(e));
  }
  return std::optional<pluginreg::ImportEntryRow>();
}

// The page's run of a claimed upload: a preview stages the upload for the
// commit; both hand the plug-in a copy.
void importPageFileRows(http::ResponseWriter& w, http::Request& r, const Deps& deps, upload::Upload& up,
                        std::string_view name, int64_t size, const pluginreg::ImportEntryRow& entry, bool commit) {
  // Filled before anything can fail, so each early return below renders its error with the
  // plug-in's name and mode in place.
  importSystemView view{.PluginID = entry.PluginID,
                        .EntryKey = entry.Key,
                        .Mode = commit ? "commit" : "preview",
                        .File = true,
                        .FileName = plainFileName(name),
                        .PluginName = entry.PluginName.empty() ? entry.PluginID : entry.PluginName};
  const Context& ctx = r.context();
  auto granted = pluginimport::grantedImportEntities(ctx, deps, "", entry);
  if (!granted) {
    logging::L().Errorf("[import-file] {}: permissions: {}", entry.PluginID, granted.error());
    view.Err = importSystemFailure(500, "import.system.error.failed");
    return renderImportSystemResult(w, r, view);
  }
  const std::string owner = stagedOwner(r, entry);
  std::string staged_id;
  if (!commit) {
    auto id = [&]() -> Result<std::string> {
      // Rewound so that the staged upload starts at the first byte, wherever earlier reads left
      // the position.
      if (auto st = up.Seek(0); !st) return Fail(st.error());
      return importstage::stageCatalogUploadFor(up, owner);
    }();
    if (!id) {
      logging::L().Errorf("[import-file] {}: stage upload: {}", entry.PluginID, id.error());
      view.Err = importSystemFailure(500, "import.system.error.failed");
      return renderImportSystemResult(w, r, view);
    }
    staged_id = std::move(*id);
  }
  // The plug-in reads its own copy, because the staged upload has to stay in place for the later
  // commit. Staging has moved the read position, and stageFileRowsCopy rewinds again itself.
  auto copy = stageFileRowsCopy(up);
  if (!copy) {
    // The id is not going to reach the page any more, so nobody could commit this staged upload;
    // it is discarded here.
    if (!staged_id.empty()) importstage::discardStagedCatalogUploadFor(staged_id, owner);
    logging::L().Errorf("[import-file] {}: copy upload: {}", entry.PluginID, copy.error());
    view.Err = importSystemFailure(500, "import.system.error.failed");
    return renderImportSystemResult(w, r, view);
  }
  pluginimport::stagedRowsFile file{.path = *copy, .name = view.FileName, .size = size};
  takeRunOutcome(view, pluginimport::executeRowsImport(r, deps, *granted, view.Mode, &file, entry));
  if (view.Err && !staged_id.empty()) importstage::discardStagedCatalogUploadFor(staged_id, owner);
  // The view gets the id only after a run without an error, so the page is not given a staged
  // upload that was just discarded. On a commit the id is empty anyway.
  if (!view.Err) view.StagedID = std::move(staged_id);
  renderImportSystemResult(w, r, view);
}

// The entry lookup and the following-till check come before the upload is taken, so a 404 or 409
// leaves it staged for another try. Once it is taken, the file at path is this handler's to deal
// with: the early returns remove it, and a busy run puts it back on the stage.
void handleFromFile(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!readPluginImportForm(w, r, deps)) return;
  importSystemView view{.PluginID = TrimmedCopy(r.PostFormValue("plugin_id")),
                        .EntryKey = TrimmedCopy(r.PostFormValue("entry_key")),
                        .Mode = "commit",
                        .File = true};
  auto fail = [&](int status, std::string key) {
    view.Err = importSystemFailure(status, std::move(key));
    renderImportSystemResult(w, r, view);
  };
  const Context& ctx = r.context();
  auto entry = fileRowsEntry(ctx, deps, view.PluginID, view.EntryKey);
  if (!entry) {
    logging::L().Errorf("[import-file] list import entries: {}", entry.error());
    return fail(500, "import.system.error.failed");
  }
  if (!*entry) return fail(404, "import.system.error.not_found");
  // A following till leaves the staged upload for its main till's operator to
  // take elsewhere: nothing is taken here.
  if (!deps.SyncPrimaryURL(ctx).empty()) return fail(409, "import.error.replica_use_primary");
  // Built again from the stored entry and the signed-in user, not read from the form, so an id
  // staged by another user or for another entry comes with a different owner.
  const std::string owner = stagedOwner(r, **entry);
  const std::string staged_id = TrimmedCopy(r.PostFormValue("staged_id"));
  auto path = importstage::takeStagedCatalogUploadFor(staged_id, owner);
  if (!path) return fail(400, "import.error.stage_expired");
  struct stat st{};
  // A file that has vanished since it was staged gets the same answer as an expired one: the user
  // has to upload it again.
  if (::stat(path->c_str(), &st) != 0) {
    pluginimport::removeQuietly(*path);
    return fail(400, "import.error.stage_expired");
  }
  auto granted = pluginimport::grantedImportEntities(ctx, deps, "", **entry);
  if (!granted) {
    pluginimport::removeQuietly(*path);
    logging::L().Errorf("[import-file] {}: permissions: {}", view.PluginID, granted.error());
    return fail(500, "import.system.error.failed");
  }
  pluginimport::stagedRowsFile file{.path = *path,
                                    .name = plainFileName(r.PostFormValue("file_name")),
                                    .size = static_cast<int64_t>(st.st_size),
                                    .keepOnBusy = true};
  takeRunOutcome(view, pluginimport::executeRowsImport(r, deps, *granted, "commit", &file, **entry));
  // Refused while another commit of the entry ran: Import can be pressed again.
  if (file.kept) importstage::restageCatalogUploadFor(staged_id, *path, owner);
  renderImportSystemResult(w, r, view);
}

}  // namespace

// A NUL byte before each part keeps neighbouring parts from running together: plug-in "ab" with
// key "c" and plug-in "a" with key "bc" give different owners. Preview and commit must build the
// same string, so changing the parts or their order cuts off uploads that are already staged.
std::string stagedOwner(const http::Request& r, const pluginreg::ImportEntryRow& entry) {
  std::string owner = "file-rows";
  for (const std::string& part : {entry.PluginID, entry.Key, auth::UserID(r)}) {
    owner += '\0';
    owner += part;
  }
  return owner;
}

// On success the file stays on disk and its path passes to the caller; a copy that fails part-way
// is unlinked before the error is returned.
Result<std::string> stageFileRowsCopy(upload::Upload& up) {
  if (auto st = up.Seek(0); !st) return Fail(Wrap(st.error(), "rewind upload"));
  auto created = pluginimport::createImportUploadFile();
  if (!created) return Fail(created.error());
  auto [fd, path] = std::move(*created);
  std::vector<char> buf(kCopyChunk);
  // The extra byte keeps an oversized upload recognisable. If the limit were 100, a longer upload
  // would give a copy of 101 bytes, whereas one cut at 100 would look like a file that just fits.
  int64_t left = pluginimport::kRowsImportFileLimit + 1;
  // Errors are held until after the loop, so that closing the descriptor and unlinking the partial
  // file happen in one place.
  std::optional<Error> copy_err;
  while (left > 0) {
    auto n = up.Read(std::span<char>(buf.data(), static_cast<size_t>(std::min<int64_t>(left, kCopyChunk))));
    if (!n) {
      copy_err = n.error();
      break;
    }
    if (*n == 0) break;
    if (auto st = pluginimport::writeAllTo(fd, buf.data(), *n); !st) {
      copy_err = st.error();
      break;
    }
    left -= static_cast<int64_t>(*n);
  }
  // A close can report a write that failed late, so its result counts towards the success of the
  // copy.
  const bool closed = ::close(fd) == 0;
  if (copy_err || !closed) {
    ::unlink(path.c_str());
    return Fail(copy_err ? *copy_err : Errorf("close copy: {}", std::strerror(errno)));
  }
  return path;
}

std::optional<pluginreg::ImportEntryRow> claimingFileRowsEntry(const Context& ctx, const Deps& deps,
                                                               std::string_view file_name, const upload::ReaderAt& file,
                                                               int64_t size) {
  const std::string format = fileFormat(file_name);
  // These tests need no query, so a file without an extension or above the plug-in limit is turned
  // away before the entries are listed.
  if (format.empty() || size > pluginimport::kRowsImportFileLimit) return std::nullopt;
  auto entries = pluginreg::PluginEntryViewsRepo().ListImportEntries(ctx, *deps.Db);
  if (!entries) {
    logging::L().Errorf("[import-file] list import entries: {}", entries.error());
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> headers;  // read once, for the first entry that asks
  // The pointers lead into entries, which must stay unchanged while they are in use; the winner is
  // copied out on return.
  std::vector<const pluginreg::ImportEntryRow*> claims;
  for (const auto& e : *entries) {
    if (e.Source != "file") continue;
    bool reads = false;
    // The declared formats are normalised the same way as the upload's extension, so different
    // spellings of one format still match.
    for (const auto& f : e.FileFormats) reads = reads || plugins::manifest::NormalizeFileFormat(f) == format;
    if (!reads) continue;
    // An entry that declares no headers claims on the extension alone and does not cause the file
    // to be read.
    if (e.FileHeaders.empty()) {
      claims.push_back(&e);
      continue;
    }
    if (!headers) {
      auto row = importparse::HeaderRow(file, size, file_name);
      // A file whose headers cannot be read is the standard import's, whoever claims it.
      if (!row) return std::nullopt;
      headers = std::move(*row);
    }
    if (importparse::HeadersClaim(*headers, e.FileHeaders)) claims.push_back(&e);
  }
  if (claims.size() > 1) {
    logging::L().Warnf("[import-file] {} import plugins claim an upload; using the standard importer", claims.size());
  }
  // No claim and several claims end alike, with the standard importer; guessing between plug-ins
  // could import the rows under the wrong one.
  if (claims.size() != 1) return std::nullopt;
  return *claims.front();
}

// An error while choosing an entry counts as no claim, so the upload still gets its standard
// import. Once an entry is picked, the result is true even if its run fails, because the failure
// has already been rendered and a second importer must not answer too.
bool importThroughFilePlugin(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string_view file_name,
                             upload::Upload& up, bool commit) {
  auto entry = claimingFileRowsEntry(r.context(), deps, file_name, up, up.Size());
  if (!entry) {
    up.Seek(0).Ignore(
        "the next importer reads the upload from where it is; one that cannot seek back fails there and says so");
    return false;
  }
  importPageFileRows(w, r, deps, up, file_name, up.Size(), *entry, commit);
  return true;
}

void registerImportFromFile(auth::Router& router, const Deps& deps) {
  router.Handle("POST /api/import/from-file", bindDeps(deps, handleFromFile), auth::kSignedInRoute);
}

}  // namespace cv::pages::importscreens
