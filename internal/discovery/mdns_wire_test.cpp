/*
 * Checks the packet code without sockets, on bytes built by Encode and on bytes written by hand.
 * The main test sends each packet through AcceptPacket, compares the growth of the drop counter,
 * and passes what was accepted on to AssembleAnswers. The handmade packets are needed because
 * Encode writes neither compressed names nor broken ones. A second test takes a message through
 * Encode and Decode and compares what comes back.
 */
#include "internal/discovery/mdns_wire.h"

#include <gtest/gtest.h>

namespace cv::discovery::mdns {
namespace {

const std::string kService = "_corvane-sync._tcp";
const std::string kInstance = "t-1._corvane-sync._tcp.local.";

// The order PTR, SRV, TXT, A is relied on: one case picks the first three by index to leave out
// the address.
std::vector<Record> zone(std::string host = "t-1.local.", std::string ip = "192.168.1.20") {
  return {{.name = kService + ".local.", .type = kTypePTR, .ttl = 120, .target = kInstance},
          {.name = kInstance, .type = kTypeSRV, .ttl = 120, .target = host, .port = 8080},
          {.name = kInstance, .type = kTypeTXT, .ttl = 120, .txt = {"v=1", "name=Corner", "id=t-1", "link=1"}},
          {.name = host, .type = kTypeA, .ttl = 120, .address = ip}};
}

std::string response(std::vector<Record> records) {
  Message m;
  m.response = true;
  m.records = std::move(records);
  return Encode(m);
}

// A header of one question and nothing else, followed by raw name bytes and type/class.
std::string question(std::string name_bytes) {
  // The explicit length keeps the zero bytes, at which a plain literal would end. The name starts
  // right after these 12 bytes, so a pointer C0 0C placed first points to itself.
  std::string p("\0\0\0\0\0\x01\0\0\0\0\0\0", 12);
  p += name_bytes;
  p += std::string("\0\x0c\0\x01", 4);
  return p;
}

// With four labels of 63, each takes 64 bytes, so the fourth brings the reader's count to 256 and
// it fails before the final zero.
std::string labels(int n, int len) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>(len) + std::string(len, 'a');
  return out + '\0';
}

// Every packet comes in as the network delivers it; what the till makes of it.
TEST(MDNSWire, PacketsAsTheyArrive) {
  languard::Network lan{.addr = *languard::IP::Parse("192.168.1.0"), .bits = 24};
  auto from_lan = *languard::IP::Parse("192.168.1.30");

  // The same zone as a responder that compresses its names would write it:
  // every name after the first points back at an earlier one.
  std::string compressed = std::string("\0\0\x84\0\0\0\0\x04\0\0\0\0", 12);
  // The offsets follow from the lengths: 12 + 14 is 26, and 26 + 5 is 31. Changing any text here
  // shifts the pointers below.
  compressed += std::string("\x0d_corvane-sync\x04_tcp\x05local\0", 26);  // at 12, "_tcp" at 26, "local" at 31
  // Type 12, class 1, a TTL of 0x78 (120) and 6 bytes of data: the label t-1 with its length byte,
  // then a pointer.
  compressed += std::string("\0\x0c\0\x01\0\0\0\x78\0\x06", 10);
  compressed += std::string("\x03t-1\xc0\x0c", 6);  // instance at 48
  // C0 30 points to the instance at 48. The 12 data bytes are priority, weight and port (1F 90 is
  // 8080), then the 6 bytes of the host name.
  compressed += std::string("\xc0\x30\0\x21\x80\x01\0\0\0\x78\0\x0c\0\0\0\0\x1f\x90", 18);
  compressed += std::string("\x03t-1\xc0\x1f", 6);  // host "t-1.local." at 72
  compressed += std::string("\xc0\x30\0\x10\x80\x01\0\0\0\x78\0\x05\x04id=t", 17);
  // C0 48 points to the host at 72, and the data bytes C0 A8 01 14 are 192.168.1.20.
  compressed += std::string("\xc0\x48\0\x01\x80\x01\0\0\0\x78\0\x04\xc0\xa8\x01\x14", 16);

  std::string truncated_txt = response(zone());
  // The TXT record's first string claims more bytes than its record holds.
  size_t at = truncated_txt.find("\x03v=1");
  ASSERT_NE(at, std::string::npos);
  // Claims 48 bytes where the record's data has 30 in all. The packet still holds 54 after this
  // byte, so only the check against the record's end catches it.
  truncated_txt[at] = '\x30';

  struct Case {
    std::string what;
    std::string packet;
    languard::IP from;
    std::vector<MDNSAnswer> want;  // empty with dropped: the packet is dropped
    bool dropped = false;
  } cases[] = {
      {"a normal answer", response(zone()), from_lan,
       {{.full_name = kInstance, .host_name = "t-1.local.", .ipv4 = "192.168.1.20", .port = 8080,
         .txt = {"v=1", "name=Corner", "id=t-1", "link=1"}}}},
      {"names compressed by pointers back", compressed, from_lan,
       {{.full_name = kInstance, .host_name = "t-1.local.", .ipv4 = "192.168.1.20", .port = 8080,
         .txt = {"id=t"}}}},
      {"duplicate records: one instance, the last address", response([] {
         // Both copies of the zone travel in one packet and differ only in the address.
         auto r = zone();
         auto again = zone("t-1.local.", "192.168.1.21");
         r.insert(r.end(), again.begin(), again.end());
         return r;
       }()),
       from_lan,
       {{.full_name = kInstance, .host_name = "t-1.local.", .ipv4 = "192.168.1.21", .port = 8080,
         .txt = {"v=1", "name=Corner", "id=t-1", "link=1"}}}},
      {"an instance without its address is left out", response({zone()[0], zone()[1], zone()[2]}), from_lan, {}},
      {"a pointer to itself", question(std::string("\xc0\x0c", 2)), from_lan, {}, true},
      {"a pointer forwards", question(std::string("\xc0\x20", 2)), from_lan, {}, true},
      {"a loop through a label and a pointer back to it",
       question(std::string("\x01" "a" "\xc0\x0c", 4)), from_lan, {}, true},
      {"a name of 256 bytes", question(labels(4, 63)), from_lan, {}, true},
      {"a label with the reserved bits", question(std::string("\x41" "a\0", 3)), from_lan, {}, true},
      {"a truncated TXT", truncated_txt, from_lan, {}, true},
      {"cut short in the middle of a record", response(zone()).substr(0, 60), from_lan, {}, true},
      {"shorter than a header", std::string("\0\0\x84", 3), from_lan, {}, true},
      {"a well-formed answer from a foreign network", response(zone()), *languard::IP::Parse("10.9.9.9"), {}, true},
  };
  for (const Case& c : cases) {
    uint64_t before = DroppedPackets();
    auto m = AcceptPacket(c.packet, c.from, {lan});
    EXPECT_EQ(DroppedPackets() - before, c.dropped ? 1u : 0u) << c.what;
    if (c.dropped) {
      EXPECT_FALSE(m) << c.what;
      continue;
    }
    ASSERT_TRUE(m) << c.what;
    // An accepted packet may still give no answer, as in the case without an address.
    EXPECT_EQ(AssembleAnswers(m->records, kService), c.want) << c.what;
  }
}

TEST(MDNSWire, NamesUpToTheLimitAndQuestionsRoundTrip) {
  // 63 + 63 + 63 + 61 bytes of labels, four length bytes and the final zero: 255.
  std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                        std::string(61, 'd') + ".";
  Message m;
  m.id = 7;
  m.questions = {{.name = longest, .type = kTypePTR}, {.name = "T-1.Local.", .type = kTypeANY}};
  // Encode writes type 99 with no data, and Decode steps over it without keeping it.
  m.records = {{.name = "h.local.", .type = kTypeAAAA, .ttl = 10, .address = "fe80::1"},
               {.name = "x.local.", .type = 99, .ttl = 10}};
  auto back = Decode(Encode(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, 7);
  EXPECT_FALSE(back->response);
  // Compared exactly, so the capitals in "T-1.Local." must survive; only SameName ignores letter
  // case.
  EXPECT_EQ(back->questions, m.questions);
  ASSERT_EQ(back->records.size(), 1u) << "a record of another type is stepped over";
  EXPECT_EQ(back->records[0].address, "fe80::1");
  EXPECT_TRUE(SameName("t-1.local.", "T-1.LOCAL"));
}

}  // namespace
}  // namespace cv::discovery::mdns
