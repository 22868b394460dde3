#pragma once
// Body caps of the routes that pass without a session: anyone who can reach
// the port can post to them, so each has a ceiling (64 KiB unless its route
// declares another). A declared length above the cap is answered 413 before
// the handler runs; a body without a declared length fails to read past it.

#include <cstdint>

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::auth {

inline constexpr int64_t kDefaultExemptBodyCap = 64 * 1024;

// Applies the cap; false when the request was refused (413 written).
bool limitExemptBody(http::ResponseWriter& w, http::Request& r, int64_t cap);
// 413 and "Connection: close": the JSON envelope under "/api/", plain text elsewhere.
void writeBodyTooLarge(http::ResponseWriter& w, const http::Request& r);

// How much of a form or JSON body is read before its route runs; what follows
// a longer one streams on to the handler.
inline constexpr int64_t kReadFirstBytes = 10 << 20;
// Reads a form or JSON body before its route runs, so that a body that cannot
// be read (malformed chunks, cut short, stalled) is refused once here instead
// of reaching a handler as an empty form: 400, or 408 when it stalled past the
// body deadline, or 413 past the route's cap; "Connection: close" with each.
// False when the request was refused (the answer written).
bool readBodyFirst(http::ResponseWriter& w, http::Request& r);

}  // namespace cv::auth
