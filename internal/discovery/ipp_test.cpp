/*
 * Checks the office-printer decision end to end and the IPP encoding and parsing beneath it. The
 * first tests put a scripted FakeIPP on a FakeLan host, run the decision through hooks, then
 * compare both the verdict and what the fake printer recorded: the paths asked or the body sent.
 * The later tests feed ippURI and parseIPPFormats directly, with no network, using answers built
 * byte by byte.
 */
#include "internal/discovery/ipp.h"

#include <gtest/gtest.h>

#include "internal/discovery/fake_browser_test.h"
#include "internal/discovery/fake_lan_test.h"

namespace cv::discovery {
namespace {

using Respond = FakeIPP::Respond;

// Wraps the body in an HTTP answer whose chunk sizes are hexadecimal, so a 26-byte half is
// announced as 1a. The ";x=1" is a chunk extension, which the reader has to skip rather than take
// for part of the size.
std::string Chunked(const std::string& body) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Two chunks, to cross a chunk boundary inside the IPP answer.
  size_t half = body.size() / 2;
  for (std::string part : {body.substr(0, half), body.substr(half)}) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", part.size());
    out += std::string(size) + ";x=1\r\n" + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// The recorded paths matter as much as the verdict: a readable list ends the search at that path,
// while a failed exchange moves on to the next one.
TEST(OfficePrinterOverIPP, DecidesFromTheDocumentFormats) {
  const std::vector<std::string> all = {"/ipp/print", "/ipp/port1", "/"};
  struct Case {
    std::string what;
    // An empty function doubles as the marker for a closed port, so the loop below serves the fake
    // only when one is set.
    Respond respond;  // empty: nothing listens on the IPP port
    bool office;
    std::vector<std::string> asked;
  };
  // A 404 and an IPP error status inside a 200 answer count alike: no list from that path. When
  // all three paths fail the device is still an office printer, since the port did accept
  // connections; with a closed port the first dial fails, nothing is asked and the verdict is
  // false. "application/PDF" in capitals shows that the case of a format's name does not matter.
  const std::vector<Case> cases = {
      {"lists raw printing only",
       [](auto&, auto&) { return HTTPAnswer(200, IPPFormatsBody({"application/octet-stream"})); }, false,
       {"/ipp/print"}},
      {"lists PDF beside raw printing",
       [](auto&, auto&) { return HTTPAnswer(200, IPPFormatsBody({"application/octet-stream", "application/PDF"})); },
       true, {"/ipp/print"}},
      {"a chunked answer listing raw printing only",
       [](auto&, auto&) { return Chunked(IPPFormatsBody({"application/octet-stream"})); }, false, {"/ipp/print"}},
      {"the first path is not found, the second lists raw printing",
       [](const std::string& path, auto&) {
         return path == "/ipp/print" ? HTTPAnswer(404, "")
                                     : HTTPAnswer(200, IPPFormatsBody({"application/octet-stream"}));
       },
       false, {"/ipp/print", "/ipp/port1"}},
      {"every path not found", [](auto&, auto&) { return HTTPAnswer(404, ""); }, true, all},
      {"an IPP error status on every path",
       [](auto&, auto&) { return HTTPAnswer(200, IPPFormatsBody({"application/octet-stream"}, 0x0406)); }, true, all},
      {"an answer that is not HTTP", [](auto&, auto&) { return std::string("\x1b@hello\r\n\r\n"); }, true, all},
      {"hangs up without an answer", [](auto&, auto&) { return std::string(); }, true, all},
      {"nothing on the IPP port", {}, false, {}},
  };
  for (const auto& c : cases) {
    FakeLan lan(2);
    FakeIPP ipp(c.respond);
    // Port index 1 of the fake LAN stands for the IPP port; index 0 is the print port.
    if (c.respond) lan.Serve(2, 1, ipp.Handler());
    Hooks hooks = LanHooks(lan, std::make_shared<FakeBrowser>());
    hooks.dial = currentHooks().dial;

    EXPECT_EQ(officePrinterOverIPP(Context(), hooks, "127.0.0.2"), c.office) << c.what;
    EXPECT_EQ(ipp.Paths(), c.asked) << c.what;
  }
}

TEST(OfficePrinterOverIPP, AsksForTheDocumentFormatsOfThePrinterAtItsAddress) {
  FakeLan lan(2);
  FakeIPP ipp([](auto&, auto&) { return HTTPAnswer(200, IPPFormatsBody({"application/octet-stream"})); });
  lan.Serve(2, 1, ipp.Handler());
  Hooks hooks = LanHooks(lan, std::make_shared<FakeBrowser>());
  hooks.dial = currentHooks().dial;

  // The address passed in carries the print port, index 0, yet the request has to arrive at index
  // 1: only the host part of the address is used.
  EXPECT_FALSE(isOfficePrinter(Context(), hooks, lan.addr(2, 0)));

  std::string uri = "ipp://127.0.0.2:" + std::to_string(lan.port(1)) + "/ipp/print";
  // The expected body: version 1.1, operation 0x000b, request id 1 and the operation group tag
  // make nine bytes, then come four attributes and the end tag. Pieces holding zero bytes are
  // given an explicit length, as a string built from a bare literal would stop at the first zero.
  // The lengths are those of the text: 0x12 is the 18 letters of "attributes-charset". One byte is
  // enough for the low half of the URI's length, as the URI has at most 31 characters here.
  std::string want = std::string("\x01\x01\x00\x0b\x00\x00\x00\x01\x01", 9) +
                     std::string("\x47\x00\x12", 3) + "attributes-charset" + std::string("\x00\x05", 2) + "utf-8" +
                     std::string("\x48\x00\x1b", 3) + "attributes-natural-language" + std::string("\x00\x05", 2) +
                     "en-us" + std::string("\x45\x00\x0b", 3) + "printer-uri" + std::string("\x00", 1) +
                     static_cast<char>(uri.size()) + uri + std::string("\x44\x00\x14", 3) + "requested-attributes" +
                     std::string("\x00\x19", 2) + "document-format-supported" + "\x03";
  // Stops the test unless exactly one body came, so the index below is valid; it also shows that a
  // readable first answer ends the asking.
  ASSERT_EQ(ipp.Bodies().size(), 1u);
  EXPECT_EQ(ipp.Bodies()[0], want);
}

// Nothing is served here, so the verdict can only come from the address failing to split; a host
// that was dialled and refused would give false.
TEST(OfficePrinterOverIPP, AnAddressWithoutAPortCountsAsAnOfficePrinter) {
  FakeLan lan(2);
  Hooks hooks = LanHooks(lan, std::make_shared<FakeBrowser>());
  hooks.dial = currentHooks().dial;
  EXPECT_TRUE(isOfficePrinter(Context(), hooks, "127.0.0.2"));
}

TEST(IPP, PrinterURIBracketsAnIPv6Host) {
  EXPECT_EQ(ippURI("fe80::1", 631, "/ipp/print"), "ipp://[fe80::1]:631/ipp/print");
  EXPECT_EQ(ippURI("10.0.0.7", 631, "/"), "ipp://10.0.0.7:631/");
}

// An IPP answer: version, status, request id, then the given attribute bytes.
std::string Answer(const std::string& attrs) { return std::string("\x01\x01\x00\x00\x00\x00\x00\x01", 8) + attrs; }

// In these bodies 0x04 and 0x05 open attribute groups, 0x49 marks a mimeMediaType value, 0x44 a
// keyword and 0x03 the end. A value with an empty name belongs to the attribute before it, which
// is why "text/plain" after "document-format-default" is left out. The last case keeps six bytes
// of the second value: five of tag and lengths, then one of the nine that the length promises.
TEST(IPP, ParseFormats) {
  const std::string dfs = "document-format-supported";
  struct Case {
    std::string what;
    std::string body;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"shorter than its header", std::string("\x01\x01\x00", 3), {}},
      {"every value, the later ones without a name",
       Answer("\x04" + IPPAttr(0x49, dfs, "application/pdf") + IPPAttr(0x49, "", "image/urf") + "\x03"),
       {"application/pdf", "image/urf"}},
      {"other attributes' media types are not formats",
       Answer("\x04" + IPPAttr(0x49, "document-format-default", "application/pdf") + IPPAttr(0x49, "", "text/plain") +
              IPPAttr(0x49, dfs, "application/octet-stream") + "\x03"),
       {"application/octet-stream"}},
      {"a value of another syntax is not a format", Answer("\x04" + IPPAttr(0x44, dfs, "application/pdf") + "\x03"), {}},
      {"a group delimiter ends the attribute",
       Answer("\x04" + IPPAttr(0x49, dfs, "application/pdf") + "\x05" + IPPAttr(0x49, "", "image/urf") + "\x03"),
       {"application/pdf"}},
      {"nothing after the end tag is read",
       Answer("\x04" + IPPAttr(0x49, dfs, "application/pdf") + "\x03" + IPPAttr(0x49, "", "image/urf")),
       {"application/pdf"}},
      {"cut inside a value: what came before",
       Answer("\x04" + IPPAttr(0x49, dfs, "application/pdf") + IPPAttr(0x49, "", "image/urf").substr(0, 6)),
       {"application/pdf"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIPPFormats(c.body), c.want) << c.what;
}

}  // namespace
}  // namespace cv::discovery
