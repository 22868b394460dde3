#pragma once
// One HTTP request as a handler sees it: the method, the path decoded once,
// headers, query and form values, cookies, the body as a stream, the remote
// address, a context that ends when the client goes away or the server stops,
// the values of the route's wildcards and typed values that middleware sets for
// the handlers after it. Used by one handler at a time; not thread-safe, except
// that the context may be watched from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "platform/http/cookie.h"
#include "platform/http/header.h"
#include "platform/http/values.h"

namespace cv::http {

// Sentinel errors of this package that callers test with cv::Is.
extern const Error ErrBodyTooLarge;     // a read went past a body limit
extern const Error ErrUnexpectedEOF;    // the client ended the stream early
extern const Error ErrTimeout;          // a read or write missed its deadline
extern const Error ErrClientGone;       // the connection broke
extern const Error ErrBodyNotAllowed;   // a body for HEAD, 1xx, 204 or 304
extern const Error ErrContentLength;    // more bytes than the declared Content-Length
extern const Error ErrHeaderRefused;    // a header field that cannot be written safely
extern const Error ErrHijacked;         // the handler took the connection over
extern const Error ErrNotMultipart;     // the body is not multipart/form-data
extern const Error ErrMissingFile;      // no file part of that name
extern const Error ErrMessageTooLarge;  // a form or multipart part beyond its limits

// A stream of bytes, read in order.
class Reader {
 public:
  virtual ~Reader() = default;
  // Up to buf.size() bytes; 0 at the end of the stream.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// Reads r to its end. With a limit of 0 or more, a stream longer than limit
// fails with ErrBodyTooLarge.
Result<std::string> ReadAll(Reader& r, int64_t limit = -1);

class MultipartReader;

// One uploaded file of a parsed multipart form: kept in memory, or in a
// temporary file that is removed when the request ends.
struct FileHeader {
  std::string filename;  // the base name the client gave, without folders
  Header header;         // the part's own header ("Content-Type")
  int64_t size = 0;
  // A fresh reader over the whole file.
  Result<std::unique_ptr<Reader>> Open() const;

  // Where the bytes are: one of the two.
  std::shared_ptr<const std::string> memory;
  std::shared_ptr<const std::string> temp_path;  // removed with its last holder
};

struct MultipartForm {
  Values value;
  std::map<std::string, std::vector<FileHeader>, std::less<>> file;
};

// What the server lets a request ask of its connection.
class RequestHooks {
 public:
  virtual ~RequestHooks() = default;
  // A context cancelled when the client goes away or the server stops.
  virtual Context NewContext() = 0;
  // The response must close the connection (a body limit was hit).
  virtual void CloseAfterResponse() = 0;
};

class Request {
 public:
  // A request with the given method and target ("/path?query" or an absolute
  // URL) and an empty body, as the server would hand it on; for tests and
  // look-ups. Fails for a target the server would refuse.
  static Result<std::unique_ptr<Request>> New(std::string_view method, std::string_view target,
                                              std::string body = {});
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& method() const { return method_; }
  // The request-target as sent ("/a%20b?x=1").
  const std::string& target() const { return target_; }
  // The path, percent-decoded once ("/a b"). The server refuses a path whose
  // decoded form is not clean (dot segments, empty segments, NUL), so every
  // layer sees one spelling of it.
  const std::string& path() const { return path_; }
  // The path as sent, still escaped; routes split it into segments so that
  // "%2F" stays inside its segment.
  const std::string& raw_path() const { return raw_path_; }
  const std::string& raw_query() const { return raw_query_; }
  // The parsed query (pairs that cannot be decoded are left out).
  const Values& query() const;
  // "HTTP/1.1" or "HTTP/1.0".
  std::string_view proto() const { return proto_minor_ == 0 ? "HTTP/1.0" : "HTTP/1.1"; }
  int proto_minor() const { return proto_minor_; }
  const Header& header() const { return header_; }
  Header& header() { return header_; }
  // The host the client asked for (Host header, or the authority of an absolute target).
  const std::string& host() const { return host_; }
  // The declared body length; -1 when not declared (chunked).
  int64_t content_length() const { return content_length_; }
  // "ip:port" of the client; IPv6 in square brackets.
  const std::string& remote_addr() const { return remote_addr_; }
  // "ip:port" of this end of the connection; empty when it was not recorded.
  const std::string& local_addr() const { return local_addr_; }
  // Whether the request came over TLS.
  bool tls() const { return tls_; }

  // The body. Reads past a limit set by LimitBody fail with ErrBodyTooLarge.
  Reader& body() { return *body_; }
  // Replaces the body stream (middleware that wraps it).
  void SetBody(std::unique_ptr<Reader> body) { body_ = std::move(body); }
  // Go's MaxBytesReader: at most n more bytes may be read; a read beyond fails
  // with ErrBodyTooLarge and the connection closes after the response. A body
  // whose declared length is over n fails its first read so, unread.
  void LimitBody(int64_t n);
  // Reads the body now, up to max bytes; the body then reads those bytes from
  // memory, followed by whatever came after them. The body's read error
  // (malformed framing, ErrUnexpectedEOF, ErrTimeout, ErrBodyTooLarge) is the
  // result, so a caller can refuse a body before any handler acts on part of it.
  Status BufferBody(int64_t max);

  // Made on first use; cancelled when the client goes away, when the server's
  // shutdown deadline passes, and when the handler returns.
  const Context& context();
  // For middleware that derives a narrower context (a timeout) for later handlers.
  void SetContext(Context ctx) { ctx_ = std::move(ctx); }

  // The first cookie of that name.
  std::optional<std::string> Cookie(std::string_view name) const;
  std::vector<http::Cookie> Cookies() const;

  // Query values and, for POST, PUT and PATCH with an URL-encoded body, the
  // body's values (at most 10 MiB). Parsed once; later calls return the same
  // outcome.
  Status ParseForm();
  // ParseForm, then a multipart/form-data body: file parts up to max_memory
  // bytes in all stay in memory, the rest go to temporary files; text fields
  // may take max_memory + 10 MiB.
  Status ParseMultipartForm(int64_t max_memory);
  // The first value of key in the query or the form (parsing a multipart form
  // with 32 MiB in memory if not yet done; parse errors are ignored).
  std::string FormValue(std::string_view key);
  // The same for the body's values only.
  std::string PostFormValue(std::string_view key);
  // The first file of the multipart field key.
  Result<const FileHeader*> FormFile(std::string_view key);
  // Valid after ParseForm: query and body values (body values first).
  const Values& form() const { return form_; }
  // Valid after ParseForm: the body's values.
  const Values& post_form() const { return post_form_; }
  // After ParseMultipartForm: the parsed form, or nullptr.
  const MultipartForm* multipart_form() const { return multipart_.get(); }
  // The body as a stream of parts, for uploads too large to hold; the form
  // methods above cannot be used on the same request afterwards.
  Result<std::unique_ptr<MultipartReader>> OpenMultipart();

  // The value of a route wildcard ("{id}"), decoded; "" when there is none.
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);
  // The route pattern that matched ("GET /api/users/{id}"); "" before routing.
  const std::string& pattern() const { return pattern_; }
  void SetPattern(std::string p) { pattern_ = std::move(p); }

  // Typed values for later handlers, one per type: the signed-in user, the
  // locale. Set replaces the value of the same type.
  template <class T>
  void SetValue(T v) {
    SetSlot(&TypeKey<T>::id, std::make_shared<T>(std::move(v)));
  }
  template <class T>
  const T* Value() const {
    return static_cast<const T*>(Slot(&TypeKey<T>::id));
  }

  // Used by the server to fill in what it read.
  struct Parts {
    std::string method;
    std::string target;
    int proto_minor = 1;
    Header header;
    int64_t content_length = 0;
    std::string remote_addr;
    std::string local_addr;
    bool tls = false;
  };
  static Result<std::unique_ptr<Request>> FromParts(Parts parts, std::unique_ptr<Reader> body,
                                                    RequestHooks* hooks);

 private:
  Request() = default;
  template <class T>
  struct TypeKey {
    static constexpr char id = 0;
  };
  void SetSlot(const void* key, std::shared_ptr<const void> v);
  const void* Slot(const void* key) const;
  Status ParseFormOnce();

  std::string method_, target_, path_, raw_path_, raw_query_, host_, remote_addr_, local_addr_, pattern_;
  int proto_minor_ = 1;
  int64_t content_length_ = 0;
  bool tls_ = false;
  Header header_;
  std::unique_ptr<Reader> body_;
  RequestHooks* hooks_ = nullptr;
  std::optional<Context> ctx_;
  CancelFunc own_cancel_;
  mutable std::optional<Values> query_;
  bool form_parsed_ = false;
  std::optional<Error> form_err_;
  Values form_, post_form_;
  std::unique_ptr<MultipartForm> multipart_;
  std::optional<Error> not_multipart_;  // why the body is no multipart form, once asked
  bool multipart_by_reader_ = false;
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::vector<std::pair<const void*, std::shared_ptr<const void>>> values_;
};

}  // namespace cv::http
