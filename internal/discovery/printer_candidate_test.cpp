/*
 * Checks the conversion of mDNS answers, the JSON form and the address order, mostly through
 * tables of literal cases. It needs no network, clock or setup, since the functions under test
 * work on plain values.
 */
#include "internal/discovery/printer_candidate.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace cv::discovery {
namespace {

TEST(PrinterCandidate, FromAnAnswer) {
  const std::string full = "Bar Printer._pdl-datastream._tcp.local.";
  struct Case {
    std::string what;
    MDNSAnswer answer;
    // Empty when the answer has to be dropped.
    std::optional<PrinterCandidate> want;
  };
  // Fields a row leaves out take their defaults; the "no port" row relies on the default port
  // lying outside 1 to 65535.
  const std::vector<Case> cases = {
      {"the first non-empty ty names it; a later pdl wins",
       {.full_name = full, .ipv4 = "10.0.0.5", .port = 9100,
        .txt = {"ty=", "ty=Kitchen TM", "ty=Other", "pdl=text/plain", "pdl=application/octet-stream", "note"}},
       PrinterCandidate{.Name = "Kitchen TM", .Address = "10.0.0.5:9100", .PDL = "application/octet-stream"}},
      {"without ty: the instance name", {.full_name = full, .ipv4 = "10.0.0.5", .port = 9100},
       PrinterCandidate{.Name = "Bar Printer", .Address = "10.0.0.5:9100"}},
      {"IPv4 before IPv6", {.full_name = full, .ipv4 = "10.0.0.5", .ipv6 = "fe80::5", .port = 9101},
       PrinterCandidate{.Name = "Bar Printer", .Address = "10.0.0.5:9101"}},
      {"IPv6 alone, in brackets", {.full_name = full, .ipv6 = "fe80::5", .port = 9100},
       PrinterCandidate{.Name = "Bar Printer", .Address = "[fe80::5]:9100"}},
      {"no address", {.full_name = full, .port = 9100}, std::nullopt},
      {"no port", {.full_name = full, .ipv4 = "10.0.0.5"}, std::nullopt},
  };
  // The defaulted operator== compares PDL too, so a wrong pdl fails a row even where name and
  // address fit.
  for (const auto& c : cases) EXPECT_EQ(printerCandidateFromEntry(c.answer), c.want) << c.what;
}

TEST(PrinterCandidate, JSONHasNameAndAddressOnly) {
  PrinterCandidate c{.Name = "Kitchen", .Address = "10.0.0.5:9100", .PDL = "application/octet-stream"};
  // ordered_json keeps the order in which to_json sets the keys, so the name comes first.
  EXPECT_EQ(nlohmann::ordered_json(c).dump(), R"({"name":"Kitchen","address":"10.0.0.5:9100"})");
  // Plain json sorts its keys, so the address comes first here; an empty name is still written.
  EXPECT_EQ(nlohmann::json(std::vector<PrinterCandidate>{{.Address = "10.0.0.6:9100"}}).dump(),
            R"([{"address":"10.0.0.6:9100","name":""}])");
}

TEST(PrinterCandidate, AddressOrder) {
  struct Case {
    std::string a, b;
    bool less;
  };
  // Two ports on one host are "not less" in both directions, which makes them equal. In the
  // "::ffff:" row "[" sorts after the digits as text, so only a comparison by IPv4 bytes makes it
  // true.
  const std::vector<Case> cases = {
      {"192.168.1.9:9100", "192.168.1.10:9100", true},
      {"192.168.1.10:9100", "192.168.1.9:9100", false},
      {"10.0.0.9:9100", "9.0.0.10:9100", false},
      {"192.168.1.9:9101", "192.168.1.9:9100", false},
      {"192.168.1.9:9100", "192.168.1.9:9101", false},
      {"[::ffff:10.0.0.1]:9100", "10.0.0.2:9100", true},
      {"printer-a.local:9100", "printer-b.local:9100", true},
      {"printer-b.local:9100", "printer-a.local:9100", false},
      {"10.0.0.1:9100", "[fe80::1]:9100", true},
  };
  for (const auto& c : cases) EXPECT_EQ(lessAddr(c.a, c.b), c.less) << c.a << " < " << c.b;
}

}  // namespace
}  // namespace cv::discovery
