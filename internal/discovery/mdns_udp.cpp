/*
 * Speaks multicast DNS over plain UDP sockets, both announcing one service and browsing for
 * others. The responder owns a socket and a thread that announces its zone, then answers questions
 * until Shutdown wakes it through a pipe. The browser works on the caller's thread with a fresh
 * socket for each browse. Both send through sendOut, to the transport's peers when it has some and
 * otherwise to the multicast group, and both pass what they receive to mdns::AcceptPacket with its
 * source and the allowed networks.
 */
#include "internal/discovery/mdns_udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include "internal/base/oserror.h"
#include "internal/base/text.h"
#include "internal/discovery/local_subnets.h"
#include "internal/discovery/mdns_wire.h"
#include "internal/logging/logger.h"

namespace cv::discovery {

namespace {

using namespace std::chrono_literals;

constexpr const char* kGroup = "224.0.0.251";
constexpr int kMDNSPort = 5353;
constexpr uint32_t kTTL = 120;
constexpr uint32_t kLegacyTTL = 10;  // RFC 6762 §6.7
constexpr size_t kMaxPacket = 9000;
// What one browse keeps: records of at most this many packets, at most 64 instances.
constexpr size_t kMaxKeptRecords = 32 * mdns::kMaxRecords;

// Reads "ip:port" into a socket address; an empty host means every local address and an empty port
// means 0, which lets the kernel choose one.
std::optional<sockaddr_in> parseAddr(std::string_view ip_port) {
  auto hp = languard::SplitHostPort(ip_port);
  if (!hp) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  std::string host(hp->first.empty() ? "0.0.0.0" : hp->first);
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return std::nullopt;
  int port = 0;
  for (char c : hp->second) {
    // Testing the port before each further digit keeps it from overflowing: it never grows past
    // 655359, and the check after the loop refuses what is still too large.
    if (c < '0' || c > '9' || port > 65535) return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return std::nullopt;
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// The IPv4 addresses of the interfaces that are up and not loopback: where
// the group is joined and asked.
std::vector<in_addr> lanInterfaces() {
  std::vector<in_addr> out;
  auto list = systemInterfaces();
  if (!list) return out;
  for (const auto& ifc : *list) {
    if (!ifc.up || ifc.loopback) continue;
    for (const auto& a : ifc.addrs) {
      in_addr v{};
      if (inet_pton(AF_INET, a.ip.c_str(), &v) == 1) out.push_back(v);
    }
  }
  return out;
}

// Closes the browse's socket on every way out, also when deliver throws.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

Result<int> openUDP(const sockaddr_in& bind_to, bool reuse) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(OSError("socket", "mdns", errno));
  int one = 1;
  if (reuse) {
    // Best effort: without them a second responder on this host fails the bind below, which says so.
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // the address another responder holds
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);  // and its port, 5353, shared
  }
  unsigned char ttl = 255, loop = 1;
  // Best effort: the kernel's defaults still reach the local link.
  (void)setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);  // the default TTL of 1 reaches it too
  (void)setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);  // loop-back is the kernel's default
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bind_to), sizeof bind_to) != 0) {
    // Taken before the close, which may change errno.
    Error e = OSError("bind", "mdns", errno);
    ::close(fd);
    return Fail(e);
  }
  return fd;
}

// Sends to the transport's peers, or to the group on every LAN interface.
void sendOut(int fd, const MDNSTransport& t, const std::string& packet) {
  if (!t.peers.empty()) {
    for (const auto& p : t.peers) {
      if (auto a = parseAddr(p)) {
        // Best effort: an announcement a peer misses goes again at the next one.
        (void)::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&*a), sizeof *a);
      }
    }
    return;
  }
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kMDNSPort);
  inet_pton(AF_INET, kGroup, &group.sin_addr);
  // A multicast packet leaves by one interface, so the socket is pointed at each in turn. This
  // changes the socket's state: only one thread may send through it at a time.
  for (in_addr ifc : lanInterfaces()) {
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifc, sizeof ifc) != 0) continue;
    // Best effort: an announcement an interface misses goes again at the next one.
    (void)::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);
  }
}

// One datagram, or nothing within wait.
struct Datagram {
  std::string bytes;
  sockaddr_in from{};
};
// Waits for a packet, and also for the stop pipe when stop_fd is not negative. A time-out, a
// wake-up by the pipe alone and a failed poll or read all look the same, so callers loop and check
// their own end condition.
std::optional<Datagram> receive(int fd, int stop_fd, std::chrono::milliseconds wait) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  if (::poll(p, stop_fd >= 0 ? 2 : 1, static_cast<int>(wait.count())) <= 0 || !(p[0].revents & POLLIN)) {
    return std::nullopt;
  }
  Datagram d;
  // A datagram longer than this is cut to it by recvfrom.
  d.bytes.resize(kMaxPacket);
  socklen_t len = sizeof d.from;
  ssize_t n = ::recvfrom(fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&d.from), &len);
  if (n < 0) return std::nullopt;
  d.bytes.resize(static_cast<size_t>(n));
  return d;
}

languard::IP sourceOf(const sockaddr_in& a) {
  languard::IP ip;
  ip.v4 = true;
  // Both sides hold the bytes in network order, so no conversion is needed.
  std::memcpy(ip.bytes.data(), &a.sin_addr, 4);
  return ip;
}

std::vector<languard::Network> networksOf(const MDNSTransport& t) {
  return t.networks.empty() ? OwnNetworks() : t.networks;
}

// Announces and answers for one zone. It owns the socket and both pipe ends from construction on;
// its thread alone uses the socket for traffic until Shutdown has joined it.
class Responder final : public MDNSResponder {
 public:
  Responder(MDNSZone zone, MDNSTransport t, int fd, int stop_r, int stop_w)
      : zone_(std::move(zone)), t_(std::move(t)), fd_(fd), stop_r_(stop_r), stop_w_(stop_w) {
    full_ = zone_.instance + "." + zone_.service + ".local.";
    service_ = zone_.service + ".local.";
    networks_ = networksOf(t_);
    // Started last, as run() reads the names and networks set above; thread_ is also the last
    // member, so every other one is already constructed.
    thread_ = std::thread([this] { logging::RecoverAndLog("discovery.mdnsResponder", [&] { run(); }); });
  }
  ~Responder() override { Shutdown().Ignore("a destructor has no one to tell; what it holds is let go with it"); }

  Status Shutdown() override {
    // Only the first call does the work, so the destructor may follow an explicit Shutdown without
    // closing the descriptors twice.
    if (stopped_.exchange(true)) return Ok();
    char b = 1;
    (void)::write(stop_w_, &b, 1);  // the stop pipe full: the loop is waking already
    // The thread must be gone before the farewell is sent and the descriptors are closed, since it
    // uses them all.
    thread_.join();
    // The whole zone with a TTL of 0 tells listeners to forget the records at once rather than
    // keep them until they expire.
    sendOut(fd_, t_, mdns::Encode(answer(kTypeAll, 0, 0, {})));
    ::close(fd_);
    ::close(stop_r_);
    ::close(stop_w_);
    return Ok();
  }

  // Asks the socket itself, so a listen port of 0 gives the port the kernel chose; 0 means the
  // lookup failed.
  int port() const override {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
  }

 private:
  static constexpr uint16_t kTypeAll = 0;

  // The records that answer a question of type (kTypeAll: the whole zone).
  mdns::Message answer(uint16_t type, uint32_t ttl, uint16_t id, std::vector<mdns::Question> echo) const {
    mdns::Message m;
    m.id = id;
    m.response = true;
    m.questions = std::move(echo);
    auto add = [&](mdns::Record r) {
      r.ttl = ttl;
      m.records.push_back(std::move(r));
    };
    if (type == kTypeAll || type == mdns::kTypePTR) add({.name = service_, .type = mdns::kTypePTR, .target = full_});
    // The address records below go along with every answer, so a browser that asked for the
    // service gets the instance, host, port and address in one packet.
    if (type != mdns::kTypeA) {
      add({.name = full_, .type = mdns::kTypeSRV, .target = zone_.host, .port = static_cast<uint16_t>(zone_.port)});
      add({.name = full_, .type = mdns::kTypeTXT, .txt = zone_.txt});
    }
    for (const auto& ip : zone_.ipv4) add({.name = zone_.host, .type = mdns::kTypeA, .address = ip});
    return m;
  }

  // The type of record set a question asks of this zone; nothing when it asks another name.
  std::optional<uint16_t> asks(const mdns::Question& q) const {
    bool any = q.type == mdns::kTypeANY;
    if (mdns::SameName(q.name, service_) && (any || q.type == mdns::kTypePTR)) return mdns::kTypePTR;
    if (mdns::SameName(q.name, full_) &&
        (any || q.type == mdns::kTypeSRV || q.type == mdns::kTypeTXT)) {
      // Stands for SRV and TXT together, as answer() sends both for either question.
      return mdns::kTypeSRV;
    }
    if (mdns::SameName(q.name, zone_.host) && (any || q.type == mdns::kTypeA)) return mdns::kTypeA;
    return std::nullopt;
  }

  // Sends the announcement twice, about a second apart, as either packet may be lost. The second
  // one waits for receive to return, so it can be up to roughly 250 ms late.
  void run() {
    std::string hello = mdns::Encode(answer(kTypeAll, kTTL, 0, {}));
    sendOut(fd_, t_, hello);
    auto second = std::chrono::steady_clock::now() + 1s;
    bool announced = false;
    while (!stopped_.load()) {
      auto d = receive(fd_, stop_r_, 250ms);
      if (!announced && std::chrono::steady_clock::now() >= second) {
        sendOut(fd_, t_, hello);
        announced = true;
      }
      if (!d) continue;
      auto m = mdns::AcceptPacket(d->bytes, sourceOf(d->from), networks_);
      // Responses are skipped, which includes the responder's own multicast packets looped back to
      // it.
      if (!m || m->response) continue;
      std::optional<uint16_t> type;
      for (const auto& q : m->questions) {
        auto t = asks(q);
        // The service question is answered with the whole zone.
        if (t && (!type || *t == mdns::kTypePTR || (*t == mdns::kTypeSRV && *type == mdns::kTypeA))) type = t;
      }
      if (!type) continue;
      // A querier on port 5353 is a full mDNS peer and is answered through the group. From another
      // port it is a simple resolver: it is answered directly, with its id and questions repeated
      // so that it can match the reply, and with a short TTL as it will not hear later changes.
      if (ntohs(d->from.sin_port) == kMDNSPort) {
        sendOut(fd_, t_, mdns::Encode(answer(*type, kTTL, 0, {})));
      } else {
        std::string reply = mdns::Encode(answer(*type, kLegacyTTL, m->id, m->questions));
        // Best effort: a querier that misses the answer asks again.
        (void)::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&d->from),
                       sizeof d->from);
      }
    }
  }

  MDNSZone zone_;
  MDNSTransport t_;
  std::string full_, service_;
  std::vector<languard::Network> networks_;
  int fd_, stop_r_, stop_w_;
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

class UDPBrowser final : public MDNSBrowser {
 public:
  explicit UDPBrowser(MDNSTransport t) : t_(std::move(t)) {}

  Status Browse(const Context& ctx, const MDNSQuery& query,
                const std::function<void(MDNSAnswer)>& deliver) override {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // Binds to port 0, so the kernel picks a free port and the system's own daemon can keep 5353.
    // Questions from such a port are answered directly to it, so the browser need not join the
    // group.
    auto fd = openUDP(any, false);
    if (!fd) return Fail(fd.error());
    Socket sock{*fd};
    mdns::Message ask;
    ask.questions.push_back({.name = query.service + "." + query.domain + ".", .type = mdns::kTypePTR});
    const std::string packet = mdns::Encode(ask);
    const auto networks = networksOf(t_);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + query.timeout;
    auto next_ask = start;
    // Records are kept across packets, as an instance's service, text and address records may
    // arrive separately.
    std::vector<mdns::Record> kept;
    std::set<std::string> delivered;
    while (!ctx.Done()) {
      auto now = std::chrono::steady_clock::now();
      // A time-out of zero ends here before anything is asked.
      if (now >= end) break;
      // Asked again each second, as a packet can be lost.
      if (now >= next_ask) {
        sendOut(sock.fd, t_, packet);
        next_ask = now + 1s;
      }
      // At most 100 ms, so the end of ctx is noticed soon. The extra millisecond makes up for the
      // cast rounding down: with 0.4 ms left, poll would otherwise get 0 and the loop would spin.
      auto wait = std::min<std::chrono::nanoseconds>({end - now, next_ask - now, std::chrono::nanoseconds(100ms)});
      auto d = receive(sock.fd, -1, std::chrono::duration_cast<std::chrono::milliseconds>(wait) + 1ms);
      if (!d) continue;
      auto m = mdns::AcceptPacket(d->bytes, sourceOf(d->from), networks);
      // A packet that would push the total over the limit is dropped whole; smaller ones may still
      // fit.
      if (!m || !m->response || kept.size() + m->records.size() > kMaxKeptRecords) continue;
      kept.insert(kept.end(), m->records.begin(), m->records.end());
      for (auto& a : mdns::AssembleAnswers(kept, query.service)) {
        // Every packet assembles all kept records again, so the set lets each instance through
        // once, whatever the case of its name. What was delivered first stands, even if later
        // packets say more about it.
        if (delivered.size() >= mdns::kMaxRecords || !delivered.insert(ToLowerASCII(a.full_name)).second) continue;
        deliver(std::move(a));
      }
    }
    return Ok();
  }

 private:
  MDNSTransport t_;
};

}  // namespace

Result<std::unique_ptr<MDNSResponder>> StartResponder(const MDNSZone& zone, const MDNSTransport& transport) {
  auto at = parseAddr(transport.listen);
  if (!at) return Fail(Errorf("mdns: listen address {} is not ip:port", Quote(transport.listen)));
  const bool group = at->sin_addr.s_addr == htonl(INADDR_ANY) && ntohs(at->sin_port) == kMDNSPort;
  auto fd = openUDP(*at, group);
  if (!fd) return Fail(fd.error());
  if (group) {
    for (in_addr ifc : lanInterfaces()) {
      ip_mreq mreq{};
      inet_pton(AF_INET, kGroup, &mreq.imr_multiaddr);
      mreq.imr_interface = ifc;
      // An interface that refuses the group is not listened on; the others still are.
      (void)setsockopt(*fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
    }
  }
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC | O_NONBLOCK) != 0) {
    Error e = OSError("pipe", "mdns", errno);
    ::close(*fd);
    return Fail(e);
  }
  // From here on the responder closes all three descriptors; until now that was up to this
  // function.
  return std::unique_ptr<MDNSResponder>(new Responder(zone, transport, *fd, stop[0], stop[1]));
}

std::shared_ptr<MDNSBrowser> NewUDPBrowser(MDNSTransport transport) {
  return std::make_shared<UDPBrowser>(std::move(transport));
}

std::vector<languard::Network> OwnNetworks() {
  std::vector<languard::Network> out;
  auto list = systemInterfaces();
  if (!list) return out;
  for (const auto& ifc : *list) {
    // Loopback is kept, unlike in lanInterfaces, so packets from this same machine count as coming
    // from an own network.
    if (!ifc.up) continue;
    for (const auto& a : ifc.addrs) {
      auto ip = languard::IP::Parse(a.ip);
      auto mask = languard::IP::Parse(a.mask);
      if (!ip || !mask || ip->v4 != mask->v4) continue;
      languard::Network n{.addr = *ip};
      for (int i = 0; i < ip->BitLen() / 8; ++i) {
        n.addr.bytes[i] &= mask->bytes[i];
        n.bits += std::popcount(mask->bytes[i]);
      }
      out.push_back(n);
    }
  }
  return out;
}

}  // namespace cv::discovery
