#pragma once
// One plug-in package fetched over HTTP into "<TmpDir>/<segment>.part":
// an interrupted part file resumes with "Range: bytes=N-", failed attempts
// are retried after n × RetryDelay, and the file counts only once its
// SHA-256 is the expected one. Nothing is kept between calls but the part
// file; two downloads of one id must not run at once (the installer's
// single-flight lock sees to that).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netaccess/http.h"

namespace cv::plugins::market {

extern const Error ErrChecksumMismatch;  // "checksum mismatch"; the download is not retried, the damaged part file goes, and a person may try again

struct DownloadRequest {
  std::string URL, PluginID, ExpectedChecksum;
  int64_t MaxBytes = 0;  // the manager's when 0 or below
};

struct DownloadResult {
  std::string FilePath, ActualChecksum;
  int64_t BytesDownloaded = 0, ResumedFrom = 0;
  bool Verified = false;
};

// A listing id as one file name: "/", "\" and ":" become "-".
std::string listingSegment(std::string_view id);

struct DownloadManager {
  std::string TmpDir;
  netaccess::Client Client;
  int MaxRetries = 5;
  std::chrono::milliseconds RetryDelay{2000};
  int64_t MaxBytes = 524288000;

  Result<DownloadResult> Download(const Context& ctx, const DownloadRequest& req) const;
  Status CleanupPartFile(std::string_view plugin_id) const;
  std::string partFilePath(std::string_view plugin_id) const;
};

// Moved by a rename, else copied, flushed and the part file removed.
Status PromoteToPermanent(const std::string& part, const std::string& dir, const std::string& name);

}  // namespace cv::plugins::market
