#pragma once
// The response side of a handler: status, headers, a body written in pieces,
// Flush for streams, files sent without a copy through the process, and the
// hand-over of the raw connection for a WebSocket. One writer per request, used
// by its handler only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "platform/http/header.h"

namespace cv::http {

class Request;

// A connection taken over by its handler (Hijack). Reads first return what the
// server had read past the request. Deadlines are steady-clock points; none by
// default. Close may be called from any thread and wakes a blocked read or write.
class Conn {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Conn() = default;
  // Up to buf.size() bytes; 0 when the client closed its side.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  virtual Status Write(std::string_view data) = 0;
  // Writes data only when the other end has taken all that was sent before
  // and the socket has room for all of it, so the call never waits on the
  // other end; false, with nothing written, otherwise (and on a connection
  // that cannot tell).
  virtual Result<bool> WriteIfTaken(std::string_view) { return false; }
  virtual void SetReadDeadline(std::optional<TimePoint> t) = 0;
  virtual void SetWriteDeadline(std::optional<TimePoint> t) = 0;
  virtual void Close() = 0;
  virtual const std::string& remote_addr() const = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The header to send. Changes after WriteHeader (or the first Write) have no effect.
  virtual Header& header() = 0;
  // Sends the status line with the header; only the first call counts. The
  // header is checked here: a name that is not a token or a value holding CR, LF
  // or NUL turns the answer into a 500 and later writes fail with ErrHeaderRefused.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body (WriteHeader(200) first when not called). Small answers
  // are sent with a Content-Length, larger or flushed ones chunked.
  virtual Status Write(std::string_view data) = 0;
  // Sends what is buffered now (for event streams and long polls).
  virtual Status Flush() = 0;
  // Sends count bytes of the open file fd from offset.
  virtual Status WriteFile(int fd, int64_t offset, int64_t count) = 0;
  // Hands the connection to the caller before any response was written; the
  // server neither reads nor writes it afterwards.
  virtual Result<std::unique_ptr<Conn>> Hijack() = 0;
  // The status sent, 0 before WriteHeader.
  virtual int status() const = 0;
  // The writer this one wraps, for wrappers; nullptr for the server's own.
  virtual ResponseWriter* Unwrap() { return nullptr; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Thrown by a handler to drop its response: the server closes the connection
// without an answer and without logging a fault. Not a std::exception, so a
// catch of those lets it pass.
struct AbortHandler {};
// A function from handler to handler; Chain(h, {a, b}) serves a(b(h)).
using Middleware = std::function<Handler(Handler)>;
Handler Chain(Handler h, std::initializer_list<Middleware> outer_first);

// The standard reason text of a status ("Not Found"); "" for an unknown one.
std::string_view StatusText(int status);

// A plain-text answer: the text and a line feed, with "Content-Type" text/plain
// and "X-Content-Type-Options" nosniff.
void PlainError(ResponseWriter& w, std::string_view text, int status);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// A redirect to url (relative to the request's path when it has no leading
// "/"), with the short HTML body browsers show for GET and HEAD.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int status);

// Adds a "Set-Cookie" header (see FormatSetCookie for the rules).
struct Cookie;
void SetCookie(ResponseWriter& w, const Cookie& c);

// The content type Go's DetectContentType gives for the first bytes of a body.
std::string DetectContentType(std::string_view data);

}  // namespace cv::http
