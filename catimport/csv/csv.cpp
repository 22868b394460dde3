/*
 * Splits a byte stream into lines and the lines into fields. Read takes lines from readLine, which
 * calls fill when the buffer holds no complete line. Lines are views into that shared buffer, so
 * their text must be copied into the record before the next line is fetched.
 */
#include "catimport/csv/csv.h"

#include <cstring>

#include <fmt/format.h>

namespace cv::csv {

const Error ErrBareQuote("bare \" in non-quoted field");
const Error ErrQuote("extraneous or missing \" in quoted-field");

namespace {

// Length of the line's trailing line feed, 1 or 0; the last line of the input may lack one.
size_t lengthNL(std::string_view s) { return !s.empty() && s.back() == '\n' ? 1 : 0; }

Error parseError(int64_t start_line, int64_t line, int64_t column, const Error& why) {
  std::string where = start_line != line ? fmt::format("record on line {}; ", start_line) : std::string();
  return Errorw(fmt::format("{}parse error on line {}, column {}: {}", where, line, column, why.message()), {why});
}

}  // namespace

Reader::Reader(upload::Reader& in, Options options, std::string prefix)
    : in_(in), options_(options), buf_(std::move(prefix)) {
  buf_.reserve(std::max(buf_.size(), kBufferSize));
}

// Moves the unread bytes to the front and reads more behind them. This shifts or reallocates the
// buffer, so earlier views become invalid.
Status Reader::fill() {
  if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  size_t have = buf_.size();
  // Reads at least kBufferSize; a longer unfinished line doubles the buffer instead. With 200 KiB
  // pending, another 200 KiB is requested, which keeps repeated copying of a very long line
  // bounded.
  size_t want = std::max(kBufferSize, have * 2 >= kBufferSize ? have : kBufferSize);
  buf_.resize(have + want);
  auto n = in_.Read(std::span<char>(buf_.data() + have, want));
  if (!n) {
    buf_.resize(have);
    return Fail(n.error());
  }
  buf_.resize(have + *n);
  // Only a read of zero bytes marks the end; a short read does not.
  if (*n == 0) eof_ = true;
  return Ok();
}

Result<std::string_view> Reader::readLine() {
  size_t searched = start_;
  for (;;) {
    const char* base = buf_.data();
    const void* nl = std::memchr(base + searched, '\n', buf_.size() - searched);
    if (nl != nullptr) {
      size_t end = static_cast<const char*>(nl) - base + 1;
      size_t begin = start_;
      start_ = end;
      ++line_no_;
      size_t n = end - begin;
      offset_ += static_cast<int64_t>(n);
      // The CR is overwritten in place and the view shortened: "a\r\n" comes back as "a\n", while
      // offset_ has already advanced by all 3 bytes.
      if (n >= 2 && buf_[end - 2] == '\r') {
        buf_[end - 2] = '\n';
        --n;
      }
      return std::string_view(buf_.data() + begin, n);
    }
    if (eof_) {
      size_t begin = start_;
      size_t n = buf_.size() - begin;
      start_ = buf_.size();
      ++line_no_;
      offset_ += static_cast<int64_t>(n);
      if (n > 0 && buf_[begin + n - 1] == '\r') --n;
      return std::string_view(buf_.data() + begin, n);
    }
    // fill moves start_, so the searched length is kept relative to it and the scan resumes at the
    // new bytes.
    size_t offset = buf_.size() - start_;
    if (auto st = fill(); !st) return Fail(st.error());
    searched = start_ + offset;
  }
}

Status Reader::Read(std::vector<std::string>& record) {
  std::string_view line;
  bool at_end = false;
  for (;;) {
    auto l = readLine();
    if (!l) return Fail(l.error());
    line = *l;
    if (line.empty()) {
      at_end = true;
      break;
    }
    if (line.size() == lengthNL(line)) continue;  // an empty line
    break;
  }
  if (at_end) return Fail(upload::ErrEOF);

  const char comma = options_.delimiter;
  const int64_t rec_line = line_no_;
  record_line_ = rec_line;
  // Advances only for continuation lines that hold data, so an unclosed quote is reported at the
  // last such line.
  int64_t pos_line = line_no_;
  int64_t col = 1;
  size_t nf = 0;
  auto field = [&]() -> std::string& {
    if (nf == record.size()) record.emplace_back();
    std::string& f = record[nf++];
    f.clear();
    return f;
  };

  for (;;) {
    // An empty remainder is a field too: "a," yields "a" and an empty one.
    if (line.empty() || line[0] != '"') {
      size_t i = line.find(comma);
      std::string_view text = i == std::string_view::npos ? line.substr(0, line.size() - lengthNL(line)) : line.substr(0, i);
      if (!options_.lazy_quotes) {
        if (size_t j = text.find('"'); j != std::string_view::npos) {
          // Columns count bytes from 1: in a,b"c the field starts at column 3 and the quote is
          // reported at 4.
          return Fail(parseError(rec_line, line_no_, col + static_cast<int64_t>(j), ErrBareQuote));
        }
      }
      field().assign(text);
      if (i == std::string_view::npos) break;
      line.remove_prefix(i + 1);
      col += static_cast<int64_t>(i) + 1;
      continue;
    }
    // A quoted field.
    std::string& f = field();
    line.remove_prefix(1);
    col += 1;
    bool next_field = false;
    for (;;) {
      size_t i = line.find('"');
      if (i != std::string_view::npos) {
        f.append(line.substr(0, i));
        line.remove_prefix(i + 1);
        col += static_cast<int64_t>(i) + 1;
        // A doubled quote stands for one: "a""b" yields a"b.
        if (!line.empty() && line[0] == '"') {
          f.push_back('"');
          line.remove_prefix(1);
          col += 1;
        } else if (!line.empty() && line[0] == comma) {
          line.remove_prefix(1);
          col += 1;
          next_field = true;
          break;
        } else if (line.size() == lengthNL(line)) {
          break;
        } else if (options_.lazy_quotes) {
          f.push_back('"');
        } else {
          // col is already past the quote, so one is subtracted to point at it.
          return Fail(parseError(rec_line, line_no_, col - 1, ErrQuote));
        }
      } else if (!line.empty()) {
        // The field goes on past the end of this line.
        f.append(line);
        col += static_cast<int64_t>(line.size());
        auto l = readLine();
        if (!l) return Fail(l.error());
        line = *l;
        if (!line.empty()) {
          ++pos_line;
          col = 1;
        }
      } else {
        // The input ended inside the quotes.
        if (!options_.lazy_quotes) return Fail(parseError(rec_line, pos_line, col, ErrQuote));
        break;
      }
    }
    if (!next_field) break;
  }
  // Drops fields left from a longer previous record; until here they were kept so their strings
  // could be reused.
  record.resize(nf);
  return Ok();
}

}  // namespace cv::csv
