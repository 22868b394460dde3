/*
 * Builds ready-made answers on top of the ResponseWriter interface: composed middleware, error and
 * redirect responses, cookie headers, and a guess at a body's type from its first bytes. No state
 * is kept between calls; what a response has so far lives in the writer. The helpers that answer
 * set header fields first, then call WriteHeader, then write the body, because fields changed
 * after WriteHeader are not sent. The writer in server.cpp takes its reason text from StatusText
 * and calls DetectContentType when a handler set no type.
 */
#include "platform/http/response.h"

#include <fmt/format.h>

#include "internal/base/html_escape.h"
#include "internal/base/percent.h"
#include "platform/http/cookie.h"
#include "platform/http/request.h"

namespace cv::http {

// Wraps from the last entry to the first, so the first one ends up outermost; an empty list gives
// h back unchanged.
Handler Chain(Handler h, std::initializer_list<Middleware> outer_first) {
  for (auto it = std::rbegin(outer_first); it != std::rend(outer_first); ++it) h = (*it)(std::move(h));
  return h;
}

std::string_view StatusText(int s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    // The writer's HeaderText tests for this empty text and sends "status code 299" for a 299.
    default: return "";
  }
}

void PlainError(ResponseWriter& w, std::string_view text, int status) {
  Header& h = w.header();
  // A length set earlier for another body would not fit this text, and the writer fails a Write
  // that goes past the declared length.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  w.Write(body).Ignore("the client hung up; there is no one left to answer");
}

void NotFound(ResponseWriter& w, Request&) { PlainError(w, "404 page not found", 404); }

namespace {

// Go's path.Clean, for absolute paths.
std::string CleanAbs(std::string_view p) {
  // Works as a stack of segments: "/a/./b//../c" pushes a and b, pops b at "..", pushes c and
  // gives "/a/c".
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      // A ".." at the root is ignored, so the result cannot climb above "/".
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string s;
  for (auto seg : out) {
    s += '/';
    s += seg;
  }
  return s.empty() ? "/" : s;
}

}  // namespace

void Redirect(ResponseWriter& w, Request& r, std::string_view target, int status) {
  std::string url(target);
  bool has_scheme = url.find("://") != std::string::npos && url.find("://") < url.find_first_of("/?");
  if (!has_scheme && url.rfind("//", 0) != 0) {
    if (url.empty() || url.front() != '/') {
      // For the path "/a/b" and the target "c?x=1", dir is "/a/" and url becomes "/a/c?x=1".
      std::string dir = r.path().substr(0, r.path().rfind('/') + 1);
      url = dir + url;
    }
    // The query is set aside while the path is cleaned, since dots and slashes in it are data.
    std::string query;
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    // CleanAbs drops a final slash, so it is remembered here and put back, except on the root,
    // which already ends in one.
    bool trailing = !url.empty() && url.back() == '/';
    url = CleanAbs(url);
    if (trailing && url.back() != '/') url += '/';
    url += query;
  }
  std::string location = PercentEncode(url, PercentEncoding::NonASCIIOnly());
  Header& h = w.header();
  // Must be read before the type is set below, or this function's own type would suppress the
  // body.
  bool had_type = h.Has("Content-Type");
  h.Set("Location", location);
  if (!had_type && (r.method() == "GET" || r.method() == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (!had_type && r.method() == "GET") {
    w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", EscapeHTML(location), StatusText(status)))
        .Ignore("the client hung up; there is no one left to answer");
  }
}

void SetCookie(ResponseWriter& w, const Cookie& c) {
  std::string v = FormatSetCookie(c);
  // An empty result adds no header, and the caller is not told.
  if (!v.empty()) w.header().Add("Set-Cookie", std::move(v));
}

namespace {

// Only s is folded, and only for ASCII letters, so prefix must be given in upper case.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (a != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  auto starts = [&](std::string_view sig) { return data.substr(0, sig.size()) == sig; };
  // Byte order marks are tested first: the zero bytes usual in UTF-16 text would otherwise make it
  // binary in the last loop.
  if (starts("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (starts("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (starts("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  std::string_view ws = data;
  while (!ws.empty() && (ws.front() == '\t' || ws.front() == '\n' || ws.front() == '\x0c' || ws.front() == '\r' ||
                         ws.front() == ' ')) {
    ws.remove_prefix(1);
  }
  static constexpr std::string_view kHTML[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                               "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B",
                                               "<BODY", "<BR", "<P", "<!--"};
  for (auto sig : kHTML) {
    // The byte after the tag must end it, so "<a>" matches "<A" but "<abbr>" does not, and data
    // that stops right after the tag is not taken for HTML.
    if (HasPrefixFold(ws, sig) && ws.size() > sig.size() && (ws[sig.size()] == ' ' || ws[sig.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (ws.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  struct Sig {
    std::string_view prefix;
    const char* type;
  };
  // Signatures holding a zero byte need an explicit length: built from a plain literal, the view
  // would stop at the zero, and an empty prefix matches everything.
  static constexpr Sig kSigs[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"BM", "image/bmp"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {std::string_view("\x00" "asm", 4), "application/wasm"},
  };
  for (const auto& s : kSigs) {
    if (starts(s.prefix)) return s.type;
  }
  // The size test comes first because substr throws when its start lies past the end; bytes 4 to 7
  // hold the container's size and are skipped.
  if (data.size() >= 14 && data.substr(0, 4) == "RIFF" && data.substr(8, 6) == "WEBPVP") return "image/webp";
  // Tab, LF, FF, CR and ESC pass as text, as do bytes from 0x80 up; empty data falls through to
  // text/plain.
  for (char c : data) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace cv::http
