#pragma once
// A plug-in's blob served by the till's own pages as a picture: opened only
// when it is a regular file of the plug-in's blob folder, within the size
// given, and a JPEG, PNG or WebP image by its first bytes.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::wasmrt {

extern const Error ErrBlobNotFound;  // "plugin blob not found"
extern const Error ErrBlobTooLarge;  // "plugin blob too large"
extern const Error ErrBlobNotImage;  // "plugin blob is not a JPEG, PNG or WebP image"

// The open file (closed with the value), positioned at its start.
class BlobImage {
 public:
  BlobImage() = default;
  BlobImage(int fd, std::string content_type, int64_t size)
      : fd_(fd), content_type_(std::move(content_type)), size_(size) {}
  BlobImage(BlobImage&& o) noexcept;
  BlobImage& operator=(BlobImage&& o) noexcept;
  ~BlobImage();
  int Fd() const { return fd_; }
  const std::string& ContentType() const { return content_type_; }
  int64_t Size() const { return size_; }

 private:
  int fd_ = -1;
  std::string content_type_;
  int64_t size_ = 0;
};

Result<BlobImage> OpenBlobImage(std::string_view plugin_id, std::string_view name, int64_t max_bytes);

// The image type the first bytes name by the sniffing rules browsers use:
// "image/jpeg", "image/png", "image/webp", or "" for anything else.
std::string_view SniffImageType(std::string_view head);

}  // namespace cv::wasmrt
