/*
 * Cuts a form upload into its parts while the body streams in, and gathers them into a form within
 * a memory budget. Fill brings the body into one sliding buffer, NextPart takes a part's header
 * lines from it, and ReadPart hands out content up to the next delimiter; they share one read
 * position. ReadPart consumes the delimiter too, so NextPart starts right at the following part's
 * headers, after draining what the caller left unread. ReadForm drives this loop and moves a file
 * that passes the budget to disk.
 */
#include "platform/http/multipart.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "internal/base/text.h"
#include "platform/http/mime.h"
#include "platform/http/text.h"

namespace cv::http {

namespace {

constexpr size_t kMaxPartHeaderBytes = 16 << 10;
constexpr int kMaxParts = 1000;
constexpr int64_t kMaxValueSlack = 10 << 20;

// A sender's file name without its folders, and never one that names a folder.
std::string uploadFileName(std::string_view name) {
  name = BaseName(name);
  if (name == "." || name == "..") return {};
  return std::string(name);
}

// Ties a temporary file to its name: when the last copy of the pointer goes, the file is unlinked
// and only then the string freed, because unlink reads it.
std::shared_ptr<const std::string> TempPath(std::string path) {
  return std::shared_ptr<const std::string>(new std::string(std::move(path)), [](const std::string* p) {
    ::unlink(p->c_str());
    delete p;
  });
}

Status WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("write upload: {}", std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

// A content type that does not parse counts as not multipart; only a missing or empty boundary has
// an error of its own. The reader keeps a reference to body, which must outlive it.
Result<std::unique_ptr<MultipartReader>> NewMultipartReader(std::string_view content_type, Reader& body) {
  if (content_type.empty()) return Fail(ErrNotMultipart);
  auto mt = ParseMediaType(content_type);
  if (!mt || mt->type != "multipart/form-data") return Fail(ErrNotMultipart);
  auto it = mt->params.find("boundary");
  if (it == mt->params.end() || it->second.empty()) {
    return Fail(Error("no multipart boundary param in Content-Type"));
  }
  return std::make_unique<MultipartReader>(body, it->second);
}

MultipartReader::MultipartReader(Reader& body, std::string boundary)
    : body_(body), dash_boundary_("--" + boundary), nl_dash_boundary_("\r\n--" + boundary) {}

// Drops the consumed front once it is at least half of the buffer, then reads in blocks of 32768
// bytes. Both steps can move the bytes, so a view into buf_ must be taken again after a call.
Result<bool> MultipartReader::Fill(size_t n) {
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  while (buf_.size() - pos_ < n && !body_eof_) {
    size_t old = buf_.size();
    buf_.resize(old + 32768);
    auto got = body_.Read(std::span<char>(buf_.data() + old, 32768));
    buf_.resize(old + (got ? *got : 0));
    if (!got) return Fail(got.error());
    if (*got == 0) body_eof_ = true;
  }
  return buf_.size() - pos_ >= n;
}

Result<size_t> MultipartReader::Part::Read(std::span<char> buf) {
  if (r_->part_.get() != this) return 0;
  return r_->ReadPart(buf);
}

Result<size_t> MultipartReader::ReadPart(std::span<char> out) {
  const size_t L = nl_dash_boundary_.size();
  for (;;) {
    if (part_done_ || out.empty()) return 0;
    if (auto f = Fill(L + 4); !f) return Fail(f.error());
    std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
    size_t from = 0;
    bool need_more = false;
    for (;;) {
      size_t idx = avail.find(nl_dash_boundary_, from);
      if (idx == std::string_view::npos) {
        // The last L - 1 bytes could be the start of a delimiter cut off by the buffer's end, so
        // they are held back: of 100 bytes with L = 20, 81 may go out. At the end of the body such
        // a remainder means that no delimiter closed the part.
        size_t safe = avail.size() >= L ? avail.size() - (L - 1) : 0;
        if (safe == 0) {
          if (body_eof_) return Fail(ErrUnexpectedEOF);
          need_more = true;
          break;
        }
        size_t n = std::min(safe, out.size());
        std::memcpy(out.data(), avail.data(), n);
        pos_ += n;
        return n;
      }
      // What follows the boundary tells a delimiter from data that merely starts like one.
      std::string_view after = avail.substr(idx + L);
      int kind = 0;  // 0 need more, 1 final, 2 next part, 3 not a delimiter
      size_t consumed = 0;
      if (after.size() >= 2 && after.substr(0, 2) == "--") {
        kind = 1;
        consumed = idx + L + 2;
      } else {
        size_t i = 0;
        while (i < after.size() && (after[i] == ' ' || after[i] == '\t')) ++i;
        if (i < after.size()) {
          if (after[i] == '\n') {
            kind = 2;
            consumed = idx + L + i + 1;
          } else if (after[i] == '\r' && i + 1 < after.size()) {
            kind = after[i + 1] == '\n' ? 2 : 3;
            consumed = idx + L + i + 2;
          } else if (after[i] != '\r' && !(after.size() == 1 && after[0] == '-')) {
            kind = 3;
          }
        }
        // Blanks alone, a single "-" or a final "\r" leave the case open while more may come; once
        // the body has ended they are plain data.
        if (kind == 0 && body_eof_) kind = 3;
      }
      // Content ahead of the candidate goes out first, whatever the candidate proves to be. A
      // later call finds it at the front, so a delimiter is consumed only at position 0.
      if (idx > 0) {
        size_t n = std::min(idx, out.size());
        std::memcpy(out.data(), avail.data(), n);
        pos_ += n;
        return n;
      }
      if (kind == 0) {
        need_more = true;
        break;
      }
      if (kind == 3) {
        // With the boundary "x", the bytes "\r\n--xy" are content; the search resumes one byte on,
        // so a real delimiter behind them is still found.
        from = idx + 1;
        continue;
      }
      pos_ += consumed;
      part_done_ = true;
      if (kind == 1) finished_ = true;
      return 0;
    }
    if (need_more) {
      auto f = Fill(buf_.size() - pos_ + 1);
      if (!f) return Fail(f.error());
      if (!*f && body_eof_) {
        // Nothing more will come: the data left cannot hold a delimiter.
        std::string_view avail2(buf_.data() + pos_, buf_.size() - pos_);
        if (avail2.find(nl_dash_boundary_) == std::string_view::npos) return Fail(ErrUnexpectedEOF);
      }
    }
  }
}

Result<MultipartReader::Part*> MultipartReader::NextPart() {
  if (finished_) return nullptr;
  // part_done_ starts out true, so the first call drains nothing. Later, draining also consumes
  // the delimiter, which may prove to be the final one.
  if (!part_done_) {
    char scratch[8192];
    for (;;) {
      auto n = ReadPart(scratch);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
    }
    if (finished_) return nullptr;
  }
  auto read_line = [&](std::string& line) -> Status {
    for (;;) {
      std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
      size_t nl = avail.find('\n');
      if (nl != std::string_view::npos) {
        line.assign(avail.substr(0, nl + 1));
        pos_ += nl + 1;
        return Ok();
      }
      if (avail.size() > kMaxPartHeaderBytes) return Fail(ErrMessageTooLarge);
      auto f = Fill(avail.size() + 1);
      if (!f) return Fail(f.error());
      if (!*f) return Fail(Error("multipart: NextPart: EOF"));
    }
  };
  auto trim_line = [](std::string_view l) {
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r' || l.back() == ' ' || l.back() == '\t')) {
      l.remove_suffix(1);
    }
    return l;
  };
  std::string line;
  // The first delimiter may open the body, so it is sought as a whole line, without the "\r\n"
  // that ReadPart requires before it. The closing form here means a body without parts, which is
  // no error.
  if (!started_) {
    size_t skipped = 0;
    for (;;) {
      if (auto st = read_line(line); !st) return Fail(st.error());
      std::string_view l = trim_line(line);
      if (l == dash_boundary_) break;
      if (l.size() == dash_boundary_.size() + 2 && l.substr(0, dash_boundary_.size()) == dash_boundary_ &&
          l.substr(dash_boundary_.size()) == "--") {
        finished_ = true;
        return nullptr;
      }
      skipped += line.size();
      if (skipped > kMaxPartHeaderBytes) return Fail(Error("multipart: no boundary before the first part"));
    }
    started_ = true;
  }
  if (++parts_ > kMaxParts) return Fail(Wrap(ErrMessageTooLarge, "too many parts"));
  part_.reset(new Part(this));
  size_t header_bytes = 0;
  std::string last_key;
  for (;;) {
    if (auto st = read_line(line); !st) return Fail(st.error());
    header_bytes += line.size();
    if (header_bytes > kMaxPartHeaderBytes) return Fail(ErrMessageTooLarge);
    std::string_view l = line;
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
    if (l.empty()) break;
    size_t colon = l.find(':');
    if (colon == std::string_view::npos || !IsToken(l.substr(0, colon))) {
      return Fail(Errorf("malformed MIME header line: {}", Quote(l)));
    }
    part_->header_.Add(l.substr(0, colon), std::string(TrimOWS(l.substr(colon + 1))));
  }
  // A disposition that does not parse, or is of another type, leaves both names empty, and
  // ReadForm passes over such a part.
  if (auto cd = ParseMediaType(part_->header_.Get("Content-Disposition")); cd && cd->type == "form-data") {
    if (auto it = cd->params.find("name"); it != cd->params.end()) part_->form_name_ = it->second;
    if (auto it = cd->params.find("filename"); it != cd->params.end()) part_->file_name_ = uploadFileName(it->second);
  }
  part_done_ = false;
  return part_.get();
}

Result<MultipartForm> MultipartReader::ReadForm(int64_t max_memory) {
  MultipartForm form;
  // The two budgets are linked. With max_memory at 32 MiB, text may take 42 MiB; a 10 MiB file
  // held in memory lowers them to 22 and 32, a text field lowers only the second, and a spilled
  // file neither.
  int64_t max_value_bytes = max_memory + kMaxValueSlack;
  std::string data;
  char chunk[32768];
  for (;;) {
    auto next = NextPart();
    if (!next) return Fail(next.error());
    Part* p = *next;
    if (!p) break;
    if (p->FormName().empty()) continue;
    // A part without a usable file name, which includes "." and "..", is read as a text field.
    if (p->FileName().empty()) {
      data.clear();
      for (;;) {
        auto n = p->Read(chunk);
        if (!n) return Fail(n.error());
        if (*n == 0) break;
        data.append(chunk, *n);
        if (static_cast<int64_t>(data.size()) > max_value_bytes) return Fail(ErrMessageTooLarge);
      }
      max_value_bytes -= static_cast<int64_t>(data.size());
      form.value.Add(p->FormName(), data);
      continue;
    }
    FileHeader fh;
    fh.filename = p->FileName();
    fh.header = p->header();
    data.clear();
    bool spilled = false;
    int fd = -1;
    std::shared_ptr<const std::string> path;
    for (;;) {
      auto n = p->Read(chunk);
      if (!n) {
        if (fd >= 0) ::close(fd);
        return Fail(n.error());
      }
      if (*n == 0) break;
      fh.size += static_cast<int64_t>(*n);
      if (!spilled) {
        data.append(chunk, *n);
        // The first chunk that passes the budget sends everything gathered so far to disk, itself
        // included; later chunks go straight to the file. An empty file stays in memory even with
        // a budget of 0.
        if (static_cast<int64_t>(data.size()) > max_memory) {
          std::string tmpl = (std::filesystem::temp_directory_path() / "cv-upload-XXXXXX").string();
          fd = ::mkstemp(tmpl.data());
          if (fd < 0) return Fail(Errorf("create upload file: {}", std::strerror(errno)));
          // mkstemp has written the real name into tmpl. From here on an early return removes the
          // file through path, but the descriptor must be closed by hand.
          path = TempPath(tmpl);
          spilled = true;
          if (auto st = WriteAllFd(fd, data); !st) {
            ::close(fd);
            return Fail(st.error());
          }
          data.clear();
        }
      } else if (auto st = WriteAllFd(fd, std::string_view(chunk, *n)); !st) {
        ::close(fd);
        return Fail(st.error());
      }
    }
    if (spilled) {
      ::close(fd);
      fh.temp_path = path;
    } else {
      // The size is read before the move, which leaves data unspecified; it then gets a fresh
      // string for the next part.
      max_memory -= static_cast<int64_t>(data.size());
      max_value_bytes -= static_cast<int64_t>(data.size());
      fh.memory = std::make_shared<const std::string>(std::move(data));
      data = std::string();
    }
    form.file[p->FormName()].push_back(std::move(fh));
  }
  return form;
}

}  // namespace cv::http
