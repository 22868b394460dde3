#pragma once
// The DNS message form that mDNS packets take, for the few records a till's
// own service needs: PTR, SRV, TXT, A and AAAA (RFC 1035, RFC 6762). The
// decoder reads packets from anyone on the shop's network, so every name is
// bounded (255 bytes, labels of 63, at most 16 compression jumps, each one
// backwards) and a packet that breaks any rule is dropped whole. Records of
// other types are stepped over. Plain functions, safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/discovery/mdns_browser.h"
#include "internal/languard/ip.h"

namespace cv::discovery::mdns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeANY = 255;

// At most this many questions and records are read from one packet; the rest
// of a longer packet is ignored.
inline constexpr size_t kMaxQuestions = 16;
inline constexpr size_t kMaxRecords = 64;

struct Question {
  std::string name;  // dotted, with the final ".", letter case as sent
  uint16_t type = 0;
  bool operator==(const Question&) const = default;
};

struct Record {
  std::string name;
  uint16_t type = 0;
  uint32_t ttl = 0;
  std::string target;            // PTR: the instance; SRV: the host
  uint16_t port = 0;             // SRV
  std::vector<std::string> txt;  // TXT strings
  std::string address;           // A and AAAA as text
  bool operator==(const Record&) const = default;
};

struct Message {
  uint16_t id = 0;
  bool response = false;
  std::vector<Question> questions;
  std::vector<Record> records;  // answers, authorities and additionals in packet order
};

// None when the packet is malformed anywhere.
std::optional<Message> Decode(std::string_view packet);
// Names are written whole, without compression.
std::string Encode(const Message& m);

// Whether two names are one (ASCII letter case and one final "." aside).
bool SameName(std::string_view a, std::string_view b);

// The instances of service ("_corvane-sync._tcp") among the records, each
// with its SRV, TXT and address; instances missing one of them are left out,
// one answer per instance (later records replace earlier ones).
std::vector<MDNSAnswer> AssembleAnswers(const std::vector<Record>& records, std::string_view service);

// The packet's message when it decodes and its source lies on one of the
// networks; otherwise none, and the drop counter moves on.
std::optional<Message> AcceptPacket(std::string_view packet, const languard::IP& source,
                                    const std::vector<languard::Network>& own);

// Packets dropped since start (malformed or from a foreign network).
uint64_t DroppedPackets();

}  // namespace cv::discovery::mdns
