#pragma once
// Posts of plug-in views: a small URL-encoded body, or multipart with files
// streamed to temporary files and staged for the plug-in under one-time
// handles. The plug-in learns only the handle, a cleaned name, the size and
// the type sniffed from the first bytes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/pluginview/view.h"

namespace cv::http {
class Request;
class Reader;
}
namespace cv::pluginreg {
struct PageEntryRow;
}

namespace cv::pages::pluginscreens {

// "plugin already holds its maximum of staged uploads" (429) and "could not
// stage the upload" (503); every other refusal of a post is 400.
extern const Error ErrUploadsFull;
extern const Error ErrUploadNotStaged;

struct PluginUpload {
  std::string field, handle, filename;
  int64_t size = 0;
  std::string content_type;
};

struct PluginPost {
  pluginview::Post post;
  std::vector<PluginUpload> uploads;  // sorted by field; the caller's to release
};

Result<PluginPost> readPluginViewForm(http::Request& r, const pluginreg::PageEntryRow& entry);
int pluginViewFormFailStatus(const Error& err);
bool isMultipartForm(const http::Request& r);
// The "filename" parameter of a part's disposition, also an empty one.
std::optional<std::string> partFileName(std::string_view disposition);
// The name after the last slash, valid UTF-8 without control or format
// characters, under 256 bytes.
std::string uploadFilename(std::string_view raw);
// Releases the handles of uploads (their files go).
void releasePluginUploads(const std::string& plugin, const std::vector<PluginUpload>& uploads);
std::vector<std::string> uploadHandles(const std::vector<PluginUpload>& uploads);

// Up to n bytes of a part (fewer at its end).
Result<std::string> readUpTo(http::Reader& part, size_t n);
// A posted file in a new owner-only temporary file "cv-view-upload-*.upload";
// deleted with the value unless path was cleared (handed on).
struct SpooledFile {
  std::string path;
  int64_t size = 0;
  SpooledFile() = default;
  SpooledFile(const SpooledFile&) = delete;
  SpooledFile& operator=(const SpooledFile&) = delete;
  ~SpooledFile();
};
// head, then the rest of the part, reading at most limit + 1 bytes in all (a
// size over limit tells the caller it was too large). A read error comes back
// as it was; a file that cannot be made or written is logged under what and
// answers ErrUploadNotStaged.
Result<std::unique_ptr<SpooledFile>> spoolPart(http::Reader& part, std::string_view head, int64_t limit,
                                               std::string_view what, const std::string& plugin);

}  // namespace cv::pages::pluginscreens
