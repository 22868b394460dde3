/*
 * Builds a Request out of what a server read, refusing bad targets, paths and Host headers up
 * front, then hands out its body, query, forms, cookies and per-request values. The body is a
 * chain of Reader objects: LimitBody wraps the current stream, BufferBody puts bytes already read
 * in front of it, and form parsing drains whatever chain is in place, so a limit has to be set
 * before a form is asked for. Because the body can be read only once, parsed results are kept in
 * the Request. FormValue, PostFormValue and FormFile go through ParseMultipartForm and that
 * through ParseForm; OpenMultipart is the other way to the parts, and the two exclude each other.
 */
#include "platform/http/request.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/http/mime.h"
#include "platform/http/multipart.h"
#include "platform/http/text.h"

namespace cv::http {

const Error ErrBodyTooLarge("http: request body too large", "body_too_large");
const Error ErrUnexpectedEOF("unexpected EOF");
const Error ErrTimeout("i/o timeout", "timeout");
const Error ErrClientGone("http: connection closed by the client", "client_gone");
const Error ErrBodyNotAllowed("http: request method or response status code does not allow body");
const Error ErrContentLength("http: wrote more than the declared Content-Length");
const Error ErrHeaderRefused("http: header field refused: invalid name or value holds CR, LF or NUL");
const Error ErrHijacked("http: connection has been hijacked");
const Error ErrNotMultipart("request Content-Type isn't multipart/form-data");
const Error ErrMissingFile("http: no such file");
const Error ErrMessageTooLarge("multipart: message too large");

namespace {

// Caps a URL-encoded body at 10 MiB (10485760 bytes) even when no LimitBody was set.
constexpr int64_t kMaxFormSize = 10 << 20;
constexpr int64_t kDefaultMaxMemory = 32 << 20;

class EmptyReader : public Reader {
 public:
  Result<size_t> Read(std::span<char>) override { return 0; }
};

// Shares ownership of the string, so the bytes outlive the FileHeader or request they came from,
// and each reader keeps its own offset. At the end the remaining length is 0, which is the
// end-of-stream result.
class StringReader : public Reader {
 public:
  explicit StringReader(std::shared_ptr<const std::string> s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), s_->size() - off_);
    std::copy_n(s_->data() + off_, n, buf.data());
    off_ += n;
    return n;
  }

 private:
  std::shared_ptr<const std::string> s_;
  size_t off_ = 0;
};

// Owns the descriptor and closes it on destruction.
class FileReader : public Reader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override { ::close(fd_); }
  Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      // A signal that interrupts the read before any byte arrived is no failure; the loop tries
      // again.
      if (errno != EINTR) return Fail(Errorf("read upload: {}", std::strerror(errno)));
    }
  }

 private:
  int fd_;
};

// Bytes already read, then the rest of the stream.
class PrefixedReader : public Reader {
 public:
  PrefixedReader(std::string prefix, std::unique_ptr<Reader> rest) : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
  Result<size_t> Read(std::span<char> buf) override {
    // A read that reaches the end of the prefix returns short and is not topped up from rest_, so
    // bytes in memory are handed out without waiting for the stream behind them.
    if (off_ < prefix_.size()) {
      size_t n = std::min(buf.size(), prefix_.size() - off_);
      std::copy_n(prefix_.data() + off_, n, buf.data());
      off_ += n;
      return n;
    }
    return rest_ ? rest_->Read(buf) : Result<size_t>(0);
  }

 private:
  std::string prefix_;
  size_t off_ = 0;
  std::unique_ptr<Reader> rest_;  // null: the stream had ended
};

// Go's MaxBytesReader.
class LimitedReader : public Reader {
 public:
  LimitedReader(std::unique_ptr<Reader> inner, int64_t n, RequestHooks* hooks)
      : inner_(std::move(inner)), left_(n), hooks_(hooks) {}
  // Past the limit already: every read fails and the connection closes.
  void Refuse() {
    err_ = ErrBodyTooLarge;
    if (hooks_) hooks_->CloseAfterResponse();
  }
  Result<size_t> Read(std::span<char> buf) override {
    // Errors stick: after the first failure the inner stream is not touched again.
    if (err_) return Fail(*err_);
    if (buf.empty()) return 0;
    // One byte more than allowed tells a body that ends exactly at the limit
    // from one that goes on.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), left_ + 1));
    auto n = inner_->Read(buf.first(want));
    if (!n) {
      err_ = n.error();
      return n;
    }
    if (static_cast<int64_t>(*n) <= left_) {
      left_ -= static_cast<int64_t>(*n);
      return n;
    }
    // With 5 bytes left and 6 received, the 5 allowed bytes are returned now and the error comes
    // on the next read; the sixth byte sits in buf past the returned count and is dropped. With
    // exactly 5 received, left_ becomes 0, and the next read asks for 1 byte, gets 0 and reports a
    // normal end. With nothing left to hand out, the error is returned at once.
    size_t ok = static_cast<size_t>(left_);
    left_ = 0;
    err_ = ErrBodyTooLarge;
    if (hooks_) hooks_->CloseAfterResponse();
    if (ok > 0) return ok;
    return Fail(*err_);
  }

 private:
  std::unique_ptr<Reader> inner_;
  int64_t left_;
  RequestHooks* hooks_;
  std::optional<Error> err_;
};

bool ValidHostHeader(std::string_view h) {
  for (char c : h) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and fall under
    // the 0x20 test. An empty host passes, which HTTP/1.0 requests without a Host header rely on.
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}')
      return false;
  }
  return true;
}

// A decoded path is clean when it is absolute and has no empty, "." or ".."
// segment (a trailing slash excepted) and no NUL.
bool CleanPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p.find('\0') != std::string_view::npos) return false;
  size_t i = 1;
  // The bound is inclusive so that a trailing slash yields one last empty segment: "/a/" gives
  // "a", then "" with last set, and passes, while "/a//b" gives an empty segment in the middle and
  // fails. "/" alone is that last empty segment.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    bool last = j == p.size();
    if (seg.empty() && !last) return false;
    if (seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

// The limit is checked after each chunk is appended, so out can exceed it by up to one buffer
// before the call fails. On failure the bytes read so far are discarded.
Result<std::string> ReadAll(Reader& r, int64_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
    if (limit >= 0 && static_cast<int64_t>(out.size()) > limit) return Fail(ErrBodyTooLarge);
  }
}

// Memory is looked at first, then the temporary file; with neither set the file reads as empty.
// Each call opens its own descriptor, so readers do not share a position.
Result<std::unique_ptr<Reader>> FileHeader::Open() const {
  if (memory) return std::unique_ptr<Reader>(new StringReader(memory));
  if (temp_path) {
    int fd = ::open(temp_path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Errorf("open upload: {}", std::strerror(errno)));
    return std::unique_ptr<Reader>(new FileReader(fd));
  }
  return std::unique_ptr<Reader>(new StringReader(std::make_shared<const std::string>()));
}

Request::~Request() { own_cancel_(); }

// Goes through FromParts, so a test request meets the same checks as a real one. There are no
// hooks: hitting a body limit closes nothing, and context() makes its own context.
Result<std::unique_ptr<Request>> Request::New(std::string_view method, std::string_view target, std::string body) {
  Parts p;
  p.method = std::string(method);
  p.target = std::string(target);
  p.header.Set("Host", "example.com");
  p.content_length = static_cast<int64_t>(body.size());
  p.remote_addr = "192.0.2.1:1234";
  std::unique_ptr<Reader> r;
  if (body.empty()) {
    r = std::make_unique<EmptyReader>();
  } else {
    r = std::make_unique<StringReader>(std::make_shared<const std::string>(std::move(body)));
  }
  return FromParts(std::move(p), std::move(r), nullptr);
}

Result<std::unique_ptr<Request>> Request::FromParts(Parts parts, std::unique_ptr<Reader> body, RequestHooks* hooks) {
  std::unique_ptr<Request> r(new Request());
  if (!IsToken(parts.method)) return Fail(Error("invalid method"));
  r->method_ = std::move(parts.method);
  r->target_ = std::move(parts.target);
  r->proto_minor_ = parts.proto_minor;
  r->header_ = std::move(parts.header);
  r->content_length_ = parts.content_length;
  r->remote_addr_ = std::move(parts.remote_addr);
  r->local_addr_ = std::move(parts.local_addr);
  r->tls_ = parts.tls;
  r->body_ = body ? std::move(body) : std::make_unique<EmptyReader>();
  r->hooks_ = hooks;

  // A view into the request's own target_, not into parts, which has been moved from.
  std::string_view t = r->target_;
  std::string authority;
  if (t.size() > 7 && (EqualFoldASCII(t.substr(0, 7), "http://") || EqualFoldASCII(t.substr(0, 8), "https://"))) {
    t.remove_prefix(t[4] == ':' ? 7 : 8);
    size_t end = t.find_first_of("/?");
    authority = std::string(t.substr(0, end));
    t = end == std::string_view::npos ? std::string_view{} : t.substr(end);
    if (authority.empty() || authority.find('@') != std::string::npos) return Fail(Error("invalid request target"));
  } else if (t.empty() || t.front() != '/') {
    return Fail(Error("invalid request target"));
  }
  size_t q = t.find('?');
  r->raw_path_ = std::string(t.substr(0, q));
  if (q != std::string_view::npos) r->raw_query_ = std::string(t.substr(q + 1));
  if (r->raw_path_.empty()) r->raw_path_ = "/";
  auto decoded = PathUnescape(r->raw_path_);
  if (!decoded) return Fail(Error("invalid URL escape in path"));
  // The check runs on the decoded path, so "/a/%2e%2e/b" is refused like "/a/../b", and
  // "/a%2F%2Fb" like "/a//b".
  if (!CleanPath(*decoded)) return Fail(Error("path is not in clean form"));
  r->path_ = std::move(*decoded);

  auto hosts = r->header_.Values("Host");
  // Several Host headers are refused even when an absolute target names the authority, which
  // otherwise takes precedence over the header.
  if (hosts.size() > 1) return Fail(Error("too many Host headers"));
  if (!authority.empty()) {
    r->host_ = authority;
  } else if (!hosts.empty()) {
    r->host_ = hosts.front();
  } else if (r->proto_minor_ >= 1) {
    return Fail(Error("missing required Host header"));
  }
  if (!ValidHostHeader(r->host_)) return Fail(Error("malformed Host header"));
  return r;
}

const Values& Request::query() const {
  // Filled on first use although the method is const; the returned reference stays valid as long
  // as the request.
  if (!query_) {
    query_.emplace();
    ParseQuery(raw_query_, *query_).Ignore("a malformed query keeps the pairs that parsed, as the form parse does");
  }
  return *query_;
}

void Request::LimitBody(int64_t n) {
  auto limited = std::make_unique<LimitedReader>(std::move(body_), n, hooks_);
  // A declared length past the limit fails the first read without taking a
  // byte of the body.
  if (content_length_ > n) limited->Refuse();
  body_ = std::move(limited);
}

const Context& Request::context() {
  if (!ctx_) {
    if (hooks_) {
      ctx_ = hooks_->NewContext();
    } else {
      // The cancel function is kept so that the destructor can end this context.
      auto [c, cancel] = WithCancel(Context::Background());
      ctx_ = c;
      own_cancel_ = cancel;
    }
  }
  return *ctx_;
}

Status Request::BufferBody(int64_t max) {
  std::string got;
  char buf[16384];
  bool ended = false;
  while (static_cast<int64_t>(got.size()) < max) {
    // Never asks for more than max leaves room for, so what lies beyond stays unread in the old
    // stream.
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, max - static_cast<int64_t>(got.size())));
    auto n = body_->Read(std::span<char>(buf, want));
    // The bytes taken so far are lost here and body_ is left partly read, so the caller should
    // give up on the body.
    if (!n) return Fail(n.error());
    if (*n == 0) {
      ended = true;
      break;
    }
    got.append(buf, *n);
  }
  // If max was reached before a read returned 0, the end is not known yet and the old stream stays
  // behind the prefix, with any limit it carries. A body of exactly max bytes takes this way too.
  body_ = std::make_unique<PrefixedReader>(std::move(got), ended ? nullptr : std::move(body_));
  return Ok();
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  auto lines = header_.Values("Cookie");
  if (lines.empty()) return std::nullopt;
  return FindCookie(lines, name);
}

std::vector<http::Cookie> Request::Cookies() const {
  auto lines = header_.Values("Cookie");
  if (lines.empty()) return {};
  return ParseCookies(lines);
}

Status Request::ParseFormOnce() {
  std::optional<Error> first;
  if (method_ == "POST" || method_ == "PUT" || method_ == "PATCH") {
    std::string_view ct = header_.Get("Content-Type");
    // A body without a declared type is not treated as a form and stays unread, as does a
    // multipart one, which ParseMultipartForm needs whole.
    if (ct.empty()) ct = "application/octet-stream";
    auto mt = ParseMediaType(ct);
    if (!mt) {
      first = mt.error();
    } else if (mt->type == "application/x-www-form-urlencoded") {
      auto text = ReadAll(*body_, kMaxFormSize);
      if (!text) {
        // Also reached when a smaller LimitBody cut the read short, not just at kMaxFormSize.
        first = Is(text.error(), ErrBodyTooLarge) ? Error("http: POST too large") : text.error();
      } else if (auto st = ParseQuery(*text, post_form_); !st) {
        first = st.error();
      }
    }
  }
  // Body values go in before query values: for "?a=2" with body "a=1", form_ holds a as 1, 2 and
  // post_form_ only 1. The query is read even after a body error, and the first error is the one
  // reported.
  form_ = post_form_;
  Values q;
  if (auto st = ParseQuery(raw_query_, q); !st && !first) first = st.error();
  for (auto& [k, vs] : q.map()) {
    for (auto& v : vs) form_.Add(k, v);
  }
  if (first) return Fail(*first);
  return Ok();
}

Status Request::ParseForm() {
  if (!form_parsed_) {
    // Set before parsing, so a failed attempt is not repeated on a body that is already consumed;
    // its error is returned again instead.
    form_parsed_ = true;
    if (auto st = ParseFormOnce(); !st) form_err_ = st.error();
  }
  if (form_err_) return Fail(*form_err_);
  return Ok();
}

Status Request::ParseMultipartForm(int64_t max_memory) {
  if (multipart_by_reader_) return Fail(Error("http: multipart handled by OpenMultipart"));
  std::optional<Error> parse_err;
  // Must run before the parts are added, since ParseFormOnce assigns form_ anew. Its error is held
  // back, so a malformed query does not keep the multipart body from being read.
  if (auto st = ParseForm(); !st) parse_err = st.error();
  if (multipart_) return Ok();
  // A body that is no multipart form stays none: every later form value
  // asked of the request skips parsing its type again.
  if (not_multipart_) return Fail(*not_multipart_);
  auto mr = NewMultipartReader(header_.Get("Content-Type"), *body_);
  if (!mr) {
    not_multipart_ = mr.error();
    return Fail(mr.error());
  }
  auto form = (*mr)->ReadForm(max_memory);
  if (!form) return Fail(form.error());
  multipart_ = std::make_unique<MultipartForm>(std::move(*form));
  // Part fields are appended after the query values already in form_, so for a key in both,
  // FormValue returns the query's value and PostFormValue the part's.
  for (auto& [k, vs] : multipart_->value.map()) {
    for (auto& v : vs) {
      post_form_.Add(k, v);
      form_.Add(k, v);
    }
  }
  if (parse_err) return Fail(*parse_err);
  return Ok();
}

std::string Request::FormValue(std::string_view key) {
  // Serves URL-encoded bodies and plain queries as well: ParseForm has filled form_ by the time
  // the multipart step gives up.
  if (!multipart_)
    ParseMultipartForm(kDefaultMaxMemory).Ignore("a body that does not parse reads as no values, as a form never sent");
  return std::string(form_.Get(key));
}

std::string Request::PostFormValue(std::string_view key) {
  if (!multipart_)
    ParseMultipartForm(kDefaultMaxMemory).Ignore("a body that does not parse reads as no values, as a form never sent");
  return std::string(post_form_.Get(key));
}

Result<const FileHeader*> Request::FormFile(std::string_view key) {
  if (multipart_by_reader_) return Fail(Error("http: multipart handled by OpenMultipart"));
  if (!multipart_) {
    // An error with multipart_ set means only the earlier form parse failed; the files were read
    // and can still be looked up.
    if (auto st = ParseMultipartForm(kDefaultMaxMemory); !st && !multipart_) return Fail(st.error());
  }
  auto it = multipart_->file.find(key);
  if (it == multipart_->file.end() || it->second.empty()) return Fail(ErrMissingFile);
  // Points into multipart_, which is not replaced once set, so it is valid for the life of the
  // request.
  return &it->second.front();
}

Result<std::unique_ptr<MultipartReader>> Request::OpenMultipart() {
  if (multipart_by_reader_) return Fail(Error("http: OpenMultipart called twice"));
  if (multipart_) return Fail(Error("http: multipart handled by ParseMultipartForm"));
  // Set before the reader is made, so a failed call also counts and the form methods stay closed.
  // The reader draws on the body the request owns, so the request must outlive it.
  multipart_by_reader_ = true;
  return NewMultipartReader(header_.Get("Content-Type"), *body_);
}

// The view points into path_values_ and may dangle after a later SetPathValue. A wildcard that
// matched nothing and an unknown name both give "".
std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return {};
}

void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

// Keys are compared by address, one per type through TypeKey. Replacing a value lets go of the old
// one, so a pointer obtained earlier from Value for that type must not be used afterwards.
void Request::SetSlot(const void* key, std::shared_ptr<const void> v) {
  for (auto& [k, val] : values_) {
    if (k == key) {
      val = std::move(v);
      return;
    }
  }
  values_.emplace_back(key, std::move(v));
}

const void* Request::Slot(const void* key) const {
  for (const auto& [k, val] : values_) {
    if (k == key) return val.get();
  }
  return nullptr;
}

}  // namespace cv::http
