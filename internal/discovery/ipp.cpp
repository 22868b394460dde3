#include "internal/discovery/ipp.h"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/discovery/pdl.h"
#include "internal/languard/ip.h"

namespace cv::discovery {

const Error ErrNotIPPSuccess("discovery: not a successful IPP response");

namespace {

constexpr uint8_t kTagEndOfAttributes = 0x03;
constexpr uint8_t kTagLastDelimiter = 0x0F;
constexpr uint8_t kTagMimeMediaType = 0x49;
constexpr uint16_t kFirstErrorStatus = 0x0100;
// A header block longer than this is not a printer's.
constexpr size_t kMaxHeaderBytes = 65536;

std::string bracketed(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]", host);
  return std::string(host);
}

void putUint16(std::string& buf, size_t n) {
  buf.push_back(static_cast<char>((n >> 8) & 0xFF));
  buf.push_back(static_cast<char>(n & 0xFF));
}

uint16_t getUint16(std::string_view b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}

const Error ErrBadHTTP("discovery: malformed HTTP response");

// Reads an HTTP answer through a 4096-byte buffer.
class AnswerReader {
 public:
  explicit AnswerReader(DeviceConn& conn) : conn_(conn) {}

  // One line without its CR LF; header_budget_ bounds all lines together.
  Result<std::string> Line() {
    std::string line;
    for (;;) {
      if (pos_ == end_) {
        if (auto st = Fill(); !st) return Fail(st.error());
        if (pos_ == end_) return Fail(ErrBadHTTP);  // end of stream inside a line
      }
      char c = buf_[pos_++];
      if (header_budget_ == 0) return Fail(ErrBadHTTP);
      --header_budget_;
      if (c == '\n') break;
      line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  // Up to n bytes appended to out; fewer only at the end of the stream.
  Status Append(std::string& out, size_t n) {
    while (n > 0) {
      if (pos_ == end_) {
        if (auto st = Fill(); !st) return st;
        if (pos_ == end_) return Ok();
      }
      size_t take = std::min(n, end_ - pos_);
      out.append(buf_ + pos_, take);
      pos_ += take;
      n -= take;
    }
    return Ok();
  }

 private:
  Status Fill() {
    auto got = conn_.ReadSome(buf_, sizeof buf_);
    if (!got) return Fail(got.error());
    pos_ = 0;
    end_ = *got;
    return Ok();
  }

  DeviceConn& conn_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t end_ = 0;
  size_t header_budget_ = kMaxHeaderBytes;
};

struct AnswerHead {
  int status = 0;
  std::optional<uint64_t> content_length;
  bool chunked = false;
};

std::optional<uint64_t> parseDecimal(std::string_view s) {
  s = TrimSpace(s);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Result<AnswerHead> readHead(AnswerReader& r) {
  for (;;) {
    auto status_line = r.Line();
    if (!status_line) return Fail(status_line.error());
    std::string_view sl = *status_line;
    // "HTTP/1.1 200 OK"
    if (!sl.starts_with("HTTP/1.") || sl.size() < 12 || sl[8] != ' ') return Fail(ErrBadHTTP);
    std::string_view code = sl.substr(9, 3);
    if (!IsDigit(code[0]) || !IsDigit(code[1]) || !IsDigit(code[2]) || (sl.size() > 12 && sl[12] != ' ')) {
      return Fail(ErrBadHTTP);
    }
    AnswerHead head;
    head.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    for (;;) {
      auto line = r.Line();
      if (!line) return Fail(line.error());
      if (line->empty()) break;
      size_t colon = line->find(':');
      if (colon == std::string::npos) return Fail(ErrBadHTTP);
      std::string name = ToLowerASCII(std::string_view(*line).substr(0, colon));
      std::string_view value = TrimSpace(std::string_view(*line).substr(colon + 1));
      if (name == "content-length") {
        auto n = parseDecimal(value);
        if (!n || (head.content_length && *head.content_length != *n)) return Fail(ErrBadHTTP);
        head.content_length = n;
      } else if (name == "transfer-encoding") {
        head.chunked = ToLowerASCII(value).find("chunked") != std::string::npos;
      }
    }
    // An interim answer ("100 Continue") comes before the real one.
    if (head.status >= 100 && head.status < 200 && head.status != 101) continue;
    return head;
  }
}

// At most kMaxIPPAnswer bytes of the body.
Result<std::string> readBody(AnswerReader& r, const AnswerHead& head) {
  std::string body;
  if (head.chunked) {
    while (body.size() < kMaxIPPAnswer) {
      auto line = r.Line();
      if (!line) return Fail(line.error());
      std::string_view hex = TrimSpace(std::string_view(*line).substr(0, line->find(';')));
      uint64_t size = 0;
      auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), size, 16);
      if (hex.empty() || ec != std::errc() || end != hex.data() + hex.size()) return Fail(ErrBadHTTP);
      if (size == 0) break;
      size_t want = static_cast<size_t>(std::min<uint64_t>(size, kMaxIPPAnswer - body.size()));
      size_t before = body.size();
      if (auto st = r.Append(body, want); !st) return Fail(st.error());
      if (body.size() - before < want) return Fail(ErrBadHTTP);  // cut inside a chunk
      if (want < size) break;                                      // the cap: the rest is not read
      if (auto crlf = r.Line(); !crlf || !crlf->empty()) return Fail(ErrBadHTTP);
    }
    return body;
  }
  uint64_t want = head.content_length.value_or(kMaxIPPAnswer);
  size_t n = static_cast<size_t>(std::min<uint64_t>(want, kMaxIPPAnswer));
  if (auto st = r.Append(body, n); !st) return Fail(st.error());
  if (head.content_length && body.size() < n) return Fail(ErrBadHTTP);
  return body;
}

}  // namespace

bool isOfficePrinter(const Context& ctx, const Hooks& hooks, std::string_view address) {
  auto hp = languard::SplitHostPort(address);
  if (!hp) return true;
  return officePrinterOverIPP(ctx, hooks, hp->first);
}

bool officePrinterOverIPP(const Context& ctx, const Hooks& hooks, std::string_view host) {
  IPPDocumentFormats got = ippDocumentFormats(ctx, hooks, host);
  if (!got.connected) return false;
  if (!got.read) return true;
  return namesPageDescriptionLanguage(got.formats);
}

IPPDocumentFormats ippDocumentFormats(const Context& ctx, const Hooks& hooks, std::string_view host) {
  auto [check, cancel] = WithTimeout(ctx, hooks.limits.ipp_check);
  std::string target = fmt::format("{}:{}", bracketed(host), hooks.ipp_port);
  IPPDocumentFormats out;
  for (std::string_view path : kIPPPaths) {
    auto socket = dialDevice(check, hooks, target, hooks.limits.dial);
    if (!socket) break;
    out.connected = true;
    DeviceConn conn(check, std::move(*socket));
    conn.SetDeadline(hooks.limits.ipp_exchange);
    auto formats = ippFormats(conn, hooks, host, path);
    if (formats) {
      out.formats = std::move(*formats);
      out.read = true;
      break;
    }
    if (check.Done()) break;
  }
  cancel();
  return out;
}

Result<std::vector<std::string>> ippFormats(DeviceConn& conn, const Hooks& hooks, std::string_view host,
                                            std::string_view path) {
  std::string body = ippGetPrinterAttributes(host, hooks.ipp_port, path);
  std::string request = fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}:{}\r\nContent-Type: application/ipp\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      path, bracketed(host), hooks.ipp_port, body.size());
  request += body;
  if (auto st = conn.WriteAll(request); !st) return Fail(st.error());
  AnswerReader reader(conn);
  auto head = readHead(reader);
  if (!head) return Fail(head.error());
  if (head->status != 200) return Fail(ErrNotIPPSuccess);
  auto answer = readBody(reader, *head);
  if (!answer) return Fail(answer.error());
  if (answer->size() <= 3 || getUint16(*answer, 2) >= kFirstErrorStatus) return Fail(ErrNotIPPSuccess);
  return parseIPPFormats(*answer);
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
  if (body.size() < 8) return out;
  std::string_view current;
  size_t i = 8;
  while (i < body.size()) {
    uint8_t tag = static_cast<uint8_t>(body[i++]);
    if (tag <= kTagLastDelimiter) {
      if (tag == kTagEndOfAttributes) break;
      current = {};
      continue;
    }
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
    if (name_len > 0) current = name;
    if (current == "document-format-supported" && tag == kTagMimeMediaType) out.emplace_back(value);
  }
  return out;
}

}  // namespace cv::discovery
