#pragma once
// multipart/form-data bodies read as a stream of parts, and the parsed form
// built from them with a memory budget (the rest goes to temporary files).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/request.h"

namespace cv::http {

class MultipartReader {
 public:
  // One part; readable until the next call of NextPart.
  class Part : public Reader {
   public:
    const Header& header() const { return header_; }
    // The "name" of a form-data disposition; "" for other parts.
    const std::string& FormName() const { return form_name_; }
    // The base name of the "filename" (folders of either slash dropped); "" when none.
    const std::string& FileName() const { return file_name_; }
    Result<size_t> Read(std::span<char> buf) override;

   private:
    friend class MultipartReader;
    explicit Part(MultipartReader* r) : r_(r) {}
    MultipartReader* r_;
    Header header_;
    std::string form_name_, file_name_;
  };

  MultipartReader(Reader& body, std::string boundary);
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // The next part, or nullptr after the last. The previous part's unread
  // bytes are skipped. At most 1000 parts and 16 KiB of header per part.
  Result<Part*> NextPart();
  // Reads every part into a form: file parts use up to max_memory bytes of
  // memory in all, the rest go to temporary files; text fields may use
  // max_memory + 10 MiB; beyond that ErrMessageTooLarge.
  Result<MultipartForm> ReadForm(int64_t max_memory);

 private:
  Result<size_t> ReadPart(std::span<char> buf);
  // Ensures at least n buffered bytes, unless the body ends first; false at its end.
  Result<bool> Fill(size_t n);

  Reader& body_;
  std::string dash_boundary_;     // "--" boundary
  std::string nl_dash_boundary_;  // "\r\n--" boundary
  std::string buf_;
  size_t pos_ = 0;
  bool body_eof_ = false;
  bool started_ = false;
  bool part_done_ = true;
  bool finished_ = false;
  int parts_ = 0;
  std::unique_ptr<Part> part_;
};

// A reader over body for a multipart/form-data content type (ErrNotMultipart
// for any other, an error when the boundary is missing).
Result<std::unique_ptr<MultipartReader>> NewMultipartReader(std::string_view content_type, Reader& body);

}  // namespace cv::http
