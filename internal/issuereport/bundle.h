#pragma once
// The till's store of issue reports not yet delivered: each is the folder
// "<pending>/<id>/" named by a random lower-case UUID, holding "audio.webm" or
// "audio.m4a", "video.webm", "image-<n>.png" and "meta.json", which is written
// last (a folder without a readable "meta.json" is a save in progress and is
// not listed). Every operation that takes an id accepts only the canonical
// UUID form, so none reaches outside one bundle folder. Saves come from
// several request threads at once, each into its own folder; rewrites of
// "meta.json" are atomic renames. Safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::issuereport {

struct Meta {
  std::string ID;
  std::string Note;
  std::string Locale;
  std::string AppVersion;
  Time CreatedAt;
  std::string LogsJSON = "[]";  // the remembered log problems, as stored
  int64_t SentFailCount = 0;
  int64_t UploadFailCount = 0;
  std::string UploadFailReason;
  std::string DiagnosticSessionID;
  std::vector<std::string> DiagnosticEvents;  // each as recorded
};

struct Bundle {
  issuereport::Meta Meta;
  std::string Dir;
  std::string AudioPath;
  std::string VideoPath;
  std::vector<std::string> ImagePaths;  // by image number
};

// The folder bundles live in ("./data/issue-reports/pending" until set).
void SetPendingDir(std::string dir);
std::string PendingDir();

// The canonical 36-character lower-case UUID text.
bool ValidBundleID(std::string_view id);

// Saves a new report and returns its id; refused without a note or a voice
// note. A failed save leaves nothing behind.
Result<std::string> Save(std::string_view note, std::string_view locale, std::string_view audio, std::string_view video,
                         const std::vector<std::string>& images);
// Every bundle, oldest first.
Result<std::vector<Bundle>> Pending();
// Removes a bundle; a bundle already gone is no error.
Status Discard(std::string_view id);
struct Pruned {
  int64_t removed = 0;
  int64_t bytes = 0;
};
// Removes every bundle created before the cutoff.
Result<Pruned> PruneOlderThan(Time cutoff);
// One more delivered-but-not-recorded attempt; the count keeps climbing even
// while "meta.json" cannot be rewritten.
Result<int64_t> RecordSentFailure(std::string_view id);
Result<int64_t> RecordUploadFailure(std::string_view id, std::string_view reason);
Status ClearUploadFailure(std::string_view id);

// "meta.json" as written: two-space indentation, no trailing line break.
std::string EncodeMeta(const Meta& m);

}  // namespace cv::issuereport
