/*
 * Asks a host over IPP which document formats it takes and judges from them whether it is an
 * office printer. ippDocumentFormats tries the known paths in turn; for each, ippFormats builds
 * the request, posts it over HTTP and hands the answer to parseIPPFormats. Two facts travel up
 * beside the formats, whether a connection opened and whether an answer was read, because the
 * verdict differs when either is missing.
 */
#include "internal/discovery/ipp.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/discovery/pdl.h"
#include "internal/languard/ip.h"
#include "internal/netaccess/curl.h"

namespace cv::discovery {

const Error ErrNotIPPSuccess("discovery: not a successful IPP response");

namespace {

constexpr uint8_t kTagEndOfAttributes = 0x03;
constexpr uint8_t kTagLastDelimiter = 0x0F;
constexpr uint8_t kTagMimeMediaType = 0x49;
constexpr uint16_t kFirstErrorStatus = 0x0100;

// A colon marks an IPv6 literal: fe80::1 becomes [fe80::1], so that the port after it can be told
// apart. The host must come without brackets.
std::string bracketed(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]", host);
  return std::string(host);
}

void putUint16(std::string& buf, size_t n) {
  buf.push_back(static_cast<char>((n >> 8) & 0xFF));
  buf.push_back(static_cast<char>(n & 0xFF));
}

// The casts keep a byte of 0x80 or above from being sign-extended where char is signed. The caller
// checks that at + 1 lies inside b.
uint16_t getUint16(std::string_view b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}

}  // namespace

bool isOfficePrinter(const Context& ctx, const Hooks& hooks, std::string_view address) {
  auto hp = languard::SplitHostPort(address);
  // An address that cannot be split counts as an office printer, without any connection being
  // tried.
  if (!hp) return true;
  return officePrinterOverIPP(ctx, hooks, hp->first);
}

bool officePrinterOverIPP(const Context& ctx, const Hooks& hooks, std::string_view host) {
  IPPDocumentFormats got = ippDocumentFormats(ctx, hooks, host);
  if (!got.connected) return false;
  // The port accepted a connection but no path gave a usable answer: this too counts as an office
  // printer, whereas a port that never opened does not.
  if (!got.read) return true;
  return namesPageDescriptionLanguage(got.formats);
}

IPPDocumentFormats ippDocumentFormats(const Context& ctx, const Hooks& hooks, std::string_view host) {
  auto [check, cancel] = WithTimeout(ctx, hooks.limits.ipp_check);
  IPPDocumentFormats out;
  for (std::string_view path : kIPPPaths) {
    bool dialled = false;
    auto formats = ippFormats(check, hooks, host, path, &dialled);
    out.connected |= dialled;
    if (formats) {
      out.formats = std::move(*formats);
      out.read = true;
      break;
    }
    // The next path is asked only if this one's connection opened and the host's overall limit has
    // not run out.
    if (!dialled || check.Done()) break;
  }
  cancel();
  return out;
}

Result<std::vector<std::string>> ippFormats(const Context& ctx, const Hooks& hooks, std::string_view host,
                                            std::string_view path, bool* dialled) {
  // Every connection goes through the hooks' connector, behind the demo guard.
  auto transport = netaccess::NewCurlTransport({.Dial = [&](const Context& c, std::string_view, std::string_view a)
                                                    -> Result<netaccess::Socket> {
    auto s = dialDevice(c, hooks, a, hooks.limits.dial);
    // Set on success and never cleared here, so the caller can tell a port that did not open from
    // an answer that was no use.
    if (s && dialled) *dialled = true;
    return s;
  }});
  // Covers the dial and the request together, 700 + 2000 = 2700 ms with the default limits.
  auto [exchange, cancel] = WithTimeout(ctx, hooks.limits.dial + hooks.limits.ipp_exchange);
  std::string body = ippGetPrinterAttributes(host, hooks.ipp_port, path);
  // Taken before the body is moved into the request below.
  const auto length = static_cast<int64_t>(body.size());
  netaccess::Request req{.method = "POST",
                         .url = fmt::format("http://{}:{}{}", bracketed(host), hooks.ipp_port, path),
                         .headers = {{"Content-Type", "application/ipp"}, {"Connection", "close"}},
                         .body = netaccess::StringBody(std::move(body)),
                         .content_length = length,
                         .max_response_body = kMaxIPPAnswer};
  auto resp = transport->RoundTrip(exchange, req);
  cancel();
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(ErrNotIPPSuccess);
  const std::string& answer = resp->body;
  // The size check makes bytes 2 and 3, the status, readable. A status of 0x0001 passes, 0x0400
  // fails.
  if (answer.size() <= 3 || getUint16(answer, 2) >= kFirstErrorStatus) return Fail(ErrNotIPPSuccess);
  return parseIPPFormats(answer);
}

std::string ippGetPrinterAttributes(std::string_view host, int port, std::string_view path) {
  std::string buf = {
      0x01, 0x01,              // IPP 1.1
      0x00, 0x0B,              // Get-Printer-Attributes
      0x00, 0x00, 0x00, 0x01,  // request id 1
      0x01,                    // operation attributes
  };
  ippAttr(buf, 0x47, "attributes-charset", "utf-8");
  ippAttr(buf, 0x48, "attributes-natural-language", "en-us");
  ippAttr(buf, 0x45, "printer-uri", ippURI(host, port, path));
  ippAttr(buf, 0x44, "requested-attributes", "document-format-supported");
  buf.push_back(static_cast<char>(kTagEndOfAttributes));
  return buf;
}

// Lengths go out high byte first, so 300 is written as 0x01 0x2C. Name and value must each stay
// below 65536 bytes, since only the low 16 bits are kept.
void ippAttr(std::string& buf, uint8_t tag, std::string_view name, std::string_view value) {
  buf.push_back(static_cast<char>(tag));
  putUint16(buf, name.size());
  buf.append(name);
  putUint16(buf, value.size());
  buf.append(value);
}

std::string ippURI(std::string_view host, int port, std::string_view path) {
  return fmt::format("ipp://{}:{}{}", bracketed(host), port, path);
}

std::vector<std::string> parseIPPFormats(std::string_view body) {
  std::vector<std::string> out;
  // Version, status and request id fill the first 2 + 2 + 4 bytes; attributes start at offset 8.
  if (body.size() < 8) return out;
  std::string_view current;
  size_t i = 8;
  while (i < body.size()) {
    uint8_t tag = static_cast<uint8_t>(body[i++]);
    if (tag <= kTagLastDelimiter) {
      if (tag == kTagEndOfAttributes) break;
      // A new group begins, so an unnamed value in it must not be added to the last attribute of
      // the group before.
      current = {};
      continue;
    }
    // Each length is checked before it is read or followed. A truncated answer ends the walk and
    // keeps the formats found so far.
    if (i + 2 > body.size()) break;
    size_t name_len = getUint16(body, i);
    i += 2;
    if (i + name_len > body.size()) break;
    std::string_view name = body.substr(i, name_len);
    i += name_len;
    if (i + 2 > body.size()) break;
    size_t value_len = getUint16(body, i);
    i += 2;
    if (i + value_len > body.size()) break;
    std::string_view value = body.substr(i, value_len);
    i += value_len;
    // An empty name means a further value of the attribute before it: document-format-supported
    // with one format, then an unnamed entry with another, yields both.
    if (name_len > 0) current = name;
    if (current == "document-format-supported" && tag == kTagMimeMediaType) out.emplace_back(value);
  }
  return out;
}

}  // namespace cv::discovery
