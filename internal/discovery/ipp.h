#pragma once
// The office-printer test: a device that answers IPP on its print port is
// asked for its document formats (Get-Printer-Attributes over plain HTTP), and
// one that wants a page description language is an office printer, not a
// receipt printer. Every failure of an exchange only decides that one device.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/discovery/hooks.h"

namespace cv::discovery {

// "discovery: not a successful IPP response".
extern const Error ErrNotIPPSuccess;

inline constexpr size_t kMaxIPPAnswer = 65536;

// The IPP paths asked in turn.
inline constexpr std::string_view kIPPPaths[] = {"/ipp/print", "/ipp/port1", "/"};

struct IPPDocumentFormats {
  std::vector<std::string> formats;
  bool connected = false;  // the IPP port accepted a connection
  bool read = false;       // a path gave a readable list
};

// "host:port" → officePrinterOverIPP of the host; an address that does not
// split counts as an office printer.
bool isOfficePrinter(const Context& ctx, const Hooks& hooks, std::string_view address);

// No IPP port: not an office printer. An IPP port that gave no readable list:
// an office printer. A list: an office printer when it names a page
// description language.
bool officePrinterOverIPP(const Context& ctx, const Hooks& hooks, std::string_view host);

// Asks each IPP path in turn within the IPP check limit; stops at the first
// dial that fails.
IPPDocumentFormats ippDocumentFormats(const Context& ctx, const Hooks& hooks, std::string_view host);

// One Get-Printer-Attributes exchange on a connection of its own through the
// hooks' connector, within the dial and exchange limits: a POST of
// application/ipp to the path at http://host:port, the connection closed after
// the answer (libcurl reads it, chunked or not, up to kMaxIPPAnswer bytes); a
// status other than 200, or an IPP status outside the successful range, gives
// ErrNotIPPSuccess. dialled, when given, says whether the connection was made.
Result<std::vector<std::string>> ippFormats(const Context& ctx, const Hooks& hooks, std::string_view host,
                                            std::string_view path, bool* dialled = nullptr);

// The request body of Get-Printer-Attributes for "document-format-supported".
std::string ippGetPrinterAttributes(std::string_view host, int port, std::string_view path);

// Appends one attribute: the tag, the name's and the value's 16-bit lengths
// each before its bytes. Names and values are ours and short.
void ippAttr(std::string& buf, uint8_t tag, std::string_view name, std::string_view value);

// "ipp://host:port/path", an IPv6 host in brackets.
std::string ippURI(std::string_view host, int port, std::string_view path);

// The "document-format-supported" values (mimeMediaType) of an IPP answer;
// a truncated answer gives what was read before the cut.
std::vector<std::string> parseIPPFormats(std::string_view body);

}  // namespace cv::discovery
