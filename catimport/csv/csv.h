#pragma once
// A reader of comma-separated records (RFC 4180 and what spreadsheets really
// write): a chosen delimiter, quoted fields that may hold delimiters, quotes
// doubled and line breaks, CR LF read as LF, empty lines skipped, any number of
// fields per record. Strict quoting refuses a quote inside an unquoted field or
// after a closing quote; lenient quoting keeps such quotes as text.
//
// Input is read through a 64 KiB buffer, so only the current record is held in
// memory however long the file is. One Reader serves one caller.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catimport/upload/upload.h"
#include "internal/base/error.h"

namespace cv::csv {

// `bare " in non-quoted field`
extern const Error ErrBareQuote;
// `extraneous or missing " in quoted-field`
extern const Error ErrQuote;

struct Options {
  char delimiter = ',';
  bool lazy_quotes = false;
};

class Reader {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;

  // Reads in; prefix holds bytes the caller already took from it, read first.
  Reader(upload::Reader& in, Options options, std::string prefix = {});
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Fills record with the next record's fields, reusing its strings.
  // upload::ErrEOF at the end of the input; a syntax error reads
  // "parse error on line L, column C: <why>" (preceded by "record on line S; "
  // when the record started on an earlier line) and wraps ErrBareQuote or
  // ErrQuote; read errors of the input come back as they are. After an error
  // the reader must not be used again.
  Status Read(std::vector<std::string>& record);

  // Physical lines consumed so far (empty lines included).
  int64_t line() const { return line_no_; }
  // The line on which the last record read began.
  int64_t record_line() const { return record_line_; }
  // Bytes of input consumed so far, the prefix included.
  int64_t offset() const { return offset_; }

 private:
  // The next line with its line feed (CR LF turned into LF); without one at
  // the end of the input. Empty at the end. Valid until the next call.
  Result<std::string_view> readLine();
  Status fill();

  upload::Reader& in_;
  Options options_;
  std::string buf_;
  size_t start_ = 0;  // first unread byte of buf_
  bool eof_ = false;
  int64_t line_no_ = 0;
  int64_t record_line_ = 0;
  int64_t offset_ = 0;
};

}  // namespace cv::csv
