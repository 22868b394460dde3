/*
 * Turns mDNS packets into Message values and back, and joins loose records into service answers.
 * AcceptPacket is the way in for received bytes: it checks the source network first, then lets
 * Decode walk the packet with one Reader, and counts whatever yields no message. Decode has to
 * read strictly in packet order, because each part starts where the one before it ended.
 * AssembleAnswers then works on the decoded records alone. The drop counter is the only state
 * shared between calls.
 */
#include "internal/discovery/mdns_wire.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>

#include "internal/base/text.h"

namespace cv::discovery::mdns {

namespace {

constexpr size_t kHeader = 12;
// Counted as sent: each label with its length byte, plus the final zero.
constexpr size_t kMaxName = 255;
constexpr size_t kMaxLabel = 63;
constexpr int kMaxJumps = 16;
constexpr uint16_t kClassIN = 1;
constexpr uint16_t kCacheFlush = 0x8000;

std::atomic<uint64_t> dropped{0};

// A cursor over the packet whose failure sticks: after one, the number and byte reads give zero or
// empty, so a caller may read several fields and test ok() once. The position must stay within the
// packet, as need() subtracts it from the size; seek() does not check this and leaves it to the
// caller.
class Reader {
 public:
  explicit Reader(std::string_view p) : p_(p) {}
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  void seek(size_t at) { pos_ = at; }

  uint8_t u8() {
    if (!need(1)) return 0;
    return static_cast<uint8_t>(p_[pos_++]);
  }
  uint16_t u16() {
    if (!need(2)) return 0;
    uint16_t v = static_cast<uint16_t>((byte(pos_) << 8) | byte(pos_ + 1));
    pos_ += 2;
    return v;
  }
  uint32_t u32() {
    // The high half needs its own statement, as C++ does not fix which operand of | is evaluated
    // first.
    uint32_t hi = u16();
    return (hi << 16) | u16();
  }
  std::string_view bytes(size_t n) {
    if (!need(n)) return {};
    std::string_view v = p_.substr(pos_, n);
    pos_ += n;
    return v;
  }

  // A name at the current position; the position ends after its first
  // pointer or its final zero.
  std::string name() {
    std::string out;
    // at wanders through the packet while pos_ stays put. resume remembers where reading goes on
    // after the first pointer; zero means none was met. An instance at 48 written as the label t-1
    // and a pointer at 52 resumes at 54, wherever the pointer leads.
    size_t at = pos_, wire = 0, resume = 0;
    // Going backwards is not enough by itself: with a label at 12 and a pointer at 14 back to 12,
    // each jump passes that test, and the seventeenth is refused by this count.
    int jumps = 0;
    for (;;) {
      if (at >= p_.size()) return fail();
      uint8_t len = byte(at);
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= p_.size()) return fail();
        // The low six bits of the first byte and the whole second byte form an offset from the
        // packet's start: C0 1F gives 31.
        size_t to = (size_t{len & 0x3Fu} << 8) | byte(at + 1);
        // Only backwards, and only so often: no loop can form.
        if (to >= at || ++jumps > kMaxJumps) return fail();
        if (resume == 0) resume = at + 2;
        at = to;
        continue;
      }
      if (len & 0xC0) return fail();
      wire += size_t{len} + 1;
      if (len > kMaxLabel || wire > kMaxName) return fail();
      if (len == 0) break;
      if (at + 1 + len > p_.size()) return fail();
      out.append(p_.substr(at + 1, len));
      out.push_back('.');
      at += 1 + size_t{len};
    }
    pos_ = resume ? resume : at + 1;
    // The root name becomes ".", so that an empty string is left to mean failure.
    if (out.empty()) out = ".";
    return out;
  }

 private:
  uint8_t byte(size_t i) const { return static_cast<uint8_t>(p_[i]); }
  bool need(size_t n) {
    if (!ok_ || p_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::string fail() {
    ok_ = false;
    return {};
  }

  std::string_view p_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// The record data of one record; false when it breaks its type's rules.
bool readData(Reader& in, Record& rec, size_t end) {
  // The caller has checked that end lies within the packet.
  switch (rec.type) {
    case kTypePTR:
      rec.target = in.name();
      break;
    case kTypeSRV:
      (void)in.u16();  // priority
      (void)in.u16();  // weight
      rec.port = in.u16();
      rec.target = in.name();
      break;
    case kTypeTXT:
      while (in.ok() && in.pos() < end) {
        uint8_t len = in.u8();
        // The string must fit its record, even if the packet itself has enough bytes left.
        if (in.pos() + len > end) return false;
        std::string_view s = in.bytes(len);
        // Empty strings are left out, so the single zero byte Encode writes for an empty list
        // reads back as an empty list.
        if (!s.empty()) rec.txt.emplace_back(s);
      }
      break;
    case kTypeA:
    case kTypeAAAA: {
      const bool v4 = rec.type == kTypeA;
      if (end - in.pos() != (v4 ? 4u : 16u)) return false;
      std::string_view raw = in.bytes(v4 ? 4 : 16);
      char buf[INET6_ADDRSTRLEN] = {};
      if (!in.ok() || !inet_ntop(v4 ? AF_INET : AF_INET6, raw.data(), buf, sizeof buf)) return false;
      rec.address = buf;
      break;
    }
    default:
      in.seek(end);
  }
  // Names are bounded by the packet, not by the record, so this comparison catches one that runs
  // past its record or stops short of it.
  return in.ok() && in.pos() == end;
}

// High byte first, as DNS wants it: 8080 goes out as 1F 90.
void putU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

// "t-1.local." becomes 3 t-1 5 local 0. Empty labels are skipped, since a zero length would end
// the name early, and longer labels are cut to 63 bytes.
void putName(std::string& out, std::string_view name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    size_t len = std::min(dot - start, kMaxLabel);
    if (len > 0) {
      out.push_back(static_cast<char>(len));
      out.append(name.substr(start, len));
    }
    start = dot + 1;
  }
  out.push_back('\0');
}

std::string_view trimDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<Message> Decode(std::string_view packet) {
  if (packet.size() < kHeader) return std::nullopt;
  Reader in(packet);
  Message m;
  m.id = in.u16();
  m.response = (in.u16() & 0x8000) != 0;
  const uint16_t qd = in.u16();
  // The order of these three reads does not matter, as they are only summed; the sections are read
  // as one list.
  const size_t rr = size_t{in.u16()} + in.u16() + in.u16();
  for (uint16_t i = 0; i < qd; ++i) {
    Question q;
    q.name = in.name();
    q.type = in.u16();
    (void)in.u16();  // class, with the unicast-response bit
    if (!in.ok()) return std::nullopt;
    // Questions over the limit are still read through, because the records begin only after the
    // last of them.
    if (m.questions.size() < kMaxQuestions) m.questions.push_back(std::move(q));
  }
  // The limit counts records kept, so types stepped over do not use it up.
  for (size_t i = 0; i < rr && m.records.size() < kMaxRecords; ++i) {
    Record rec;
    rec.name = in.name();
    rec.type = in.u16();
    (void)in.u16();  // class, with the cache-flush bit
    rec.ttl = in.u32();
    const uint16_t len = in.u16();
    // This must come before readData, which trusts the end it is given and may seek straight to
    // it.
    if (!in.ok() || packet.size() - in.pos() < len) return std::nullopt;
    if (!readData(in, rec, in.pos() + len)) return std::nullopt;
    if (rec.type == kTypePTR || rec.type == kTypeSRV || rec.type == kTypeTXT || rec.type == kTypeA ||
        rec.type == kTypeAAAA) {
      m.records.push_back(std::move(rec));
    }
  }
  return m;
}

std::string Encode(const Message& m) {
  std::string out;
  putU16(out, m.id);
  putU16(out, m.response ? 0x8400 : 0);  // a response is authoritative
  putU16(out, static_cast<uint16_t>(m.questions.size()));
  // All records go out as answers; the other two section counts stay zero.
  putU16(out, static_cast<uint16_t>(m.records.size()));
  putU16(out, 0);
  putU16(out, 0);
  for (const Question& q : m.questions) {
    putName(out, q.name);
    putU16(out, q.type);
    putU16(out, kClassIN);
  }
  for (const Record& r : m.records) {
    putName(out, r.name);
    putU16(out, r.type);
    // Only the shared PTR record may come from several responders.
    putU16(out, r.type == kTypePTR ? kClassIN : kClassIN | kCacheFlush);
    putU16(out, static_cast<uint16_t>(r.ttl >> 16));
    putU16(out, static_cast<uint16_t>(r.ttl & 0xFFFF));
    // Built apart, because its length is written ahead of it.
    std::string data;
    switch (r.type) {
      case kTypePTR:
        putName(data, r.target);
        break;
      case kTypeSRV:
        putU16(data, 0);
        putU16(data, 0);
        putU16(data, r.port);
        putName(data, r.target);
        break;
      case kTypeTXT:
        for (const std::string& s : r.txt) {
          size_t len = std::min<size_t>(s.size(), 255);
          data.push_back(static_cast<char>(len));
          data.append(s, 0, len);
        }
        if (r.txt.empty()) data.push_back('\0');
        break;
      case kTypeA:
      case kTypeAAAA: {
        unsigned char raw[16] = {};
        bool v4 = r.type == kTypeA;
        // Text that is no address of this family leaves the data empty, and Decode refuses a
        // packet with such a record.
        if (inet_pton(v4 ? AF_INET : AF_INET6, r.address.c_str(), raw) == 1) {
          data.assign(reinterpret_cast<const char*>(raw), v4 ? 4 : 16);
        }
        break;
      }
      default:
        break;
    }
    putU16(out, static_cast<uint16_t>(data.size()));
    out += data;
  }
  return out;
}

bool SameName(std::string_view a, std::string_view b) { return EqualFoldASCII(trimDot(a), trimDot(b)); }

std::vector<MDNSAnswer> AssembleAnswers(const std::vector<Record>& records, std::string_view service) {
  const std::string service_name = std::string(service) + ".local";
  // The dots on both sides make the service match whole labels only and require an instance label
  // before it.
  const std::string marker = ToLowerASCII("." + std::string(service) + ".");
  std::vector<std::string> instances;
  auto note = [&](const std::string& name) {
    for (const auto& seen : instances) {
      if (SameName(seen, name)) return;
    }
    instances.push_back(name);
  };
  for (const Record& r : records) {
    if (r.type == kTypePTR && SameName(r.name, service_name)) note(r.target);
    // An SRV record names its instance too, so a packet without the PTR record still yields an
    // answer.
    if (r.type == kTypeSRV && ToLowerASCII(r.name).find(marker) != std::string::npos) note(r.name);
  }
  // The last record of a kind wins, as a later announcement replaces an earlier one.
  auto last = [&](uint16_t type, std::string_view name) -> const Record* {
    const Record* found = nullptr;
    for (const Record& r : records) {
      if (r.type == type && SameName(r.name, name)) found = &r;
    }
    return found;
  };
  std::vector<MDNSAnswer> out;
  for (const std::string& instance : instances) {
    const Record* srv = last(kTypeSRV, instance);
    if (!srv) continue;
    MDNSAnswer a;
    a.full_name = instance;
    a.host_name = srv->target;
    a.port = srv->port;
    // TXT is optional here: without it the answer goes out with an empty txt, while an SRV record
    // and one address are required.
    if (const Record* txt = last(kTypeTXT, instance)) a.txt = txt->txt;
    // Addresses belong to the host the SRV record points at, not to the instance name.
    if (const Record* v4 = last(kTypeA, srv->target)) a.ipv4 = v4->address;
    if (const Record* v6 = last(kTypeAAAA, srv->target)) a.ipv6 = v6->address;
    if (a.ipv4.empty() && a.ipv6.empty()) continue;
    out.push_back(std::move(a));
  }
  return out;
}

std::optional<Message> AcceptPacket(std::string_view packet, const languard::IP& source,
                                    const std::vector<languard::Network>& own) {
  // With no networks given nothing matches, so every packet is dropped.
  bool local = std::any_of(own.begin(), own.end(), [&](const languard::Network& n) { return n.Contains(source); });
  std::optional<Message> m = local ? Decode(packet) : std::nullopt;
  if (!m) dropped.fetch_add(1, std::memory_order_relaxed);
  return m;
}

uint64_t DroppedPackets() { return dropped.load(std::memory_order_relaxed); }

}  // namespace cv::discovery::mdns
