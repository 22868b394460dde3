#pragma once
// The bytes of an uploaded file as the import reads them: in order, through a
// stream that can be rewound, or at any offset. An upload lives in memory or in
// a file. One object serves one request at a time; ReadAt may be called from
// several threads at once, Read and Seek may not.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::upload {

// "EOF": the input ended before what was asked of it.
extern const Error ErrEOF;

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to buf.size() bytes; 0 only at the end of the input.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

class ReadSeeker : public Reader {
 public:
  // Moves the read position to offset bytes from the start.
  virtual Status Seek(int64_t offset) = 0;
};

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Up to buf.size() bytes from offset: fewer only at the end, none at or past it.
  virtual Result<size_t> ReadAt(std::span<char> buf, int64_t offset) const = 0;
};

class Upload : public ReadSeeker, public ReaderAt {
 public:
  virtual int64_t Size() const = 0;
};

// An upload over bytes that the caller keeps alive and unchanged.
class MemoryUpload final : public Upload {
 public:
  explicit MemoryUpload(std::string_view bytes) : bytes_(bytes) {}
  Result<size_t> Read(std::span<char> buf) override;
  Status Seek(int64_t offset) override;
  Result<size_t> ReadAt(std::span<char> buf, int64_t offset) const override;
  int64_t Size() const override { return static_cast<int64_t>(bytes_.size()); }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

// An upload over a file opened read-only; its size is taken at opening. The
// descriptor is closed with the object.
class FileUpload final : public Upload {
 public:
  static Result<std::unique_ptr<FileUpload>> Open(const std::string& path);
  ~FileUpload() override;
  FileUpload(const FileUpload&) = delete;
  FileUpload& operator=(const FileUpload&) = delete;

  Result<size_t> Read(std::span<char> buf) override;
  Status Seek(int64_t offset) override;
  Result<size_t> ReadAt(std::span<char> buf, int64_t offset) const override;
  int64_t Size() const override { return size_; }

 private:
  FileUpload(int fd, int64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}
  int fd_;
  int64_t size_;
  std::string path_;
  int64_t pos_ = 0;
};

// Reads until buf is full or the input ends; the count read.
Result<size_t> ReadFull(Reader& r, std::span<char> buf);
Result<size_t> ReadFullAt(const ReaderAt& r, std::span<char> buf, int64_t offset);

}  // namespace cv::upload
