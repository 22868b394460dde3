// The mDNS browse through the system's mDNS daemon, over avahi-client's
// D-Bus interface, with its own poll loop on the browsing thread.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>

#include <algorithm>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "internal/discovery/mdns_browser.h"

namespace cv::discovery {

namespace {

// No daemon (or no system bus to reach one): the browse finds nothing.
bool daemonAbsent(int err) {
  return err == AVAHI_ERR_NO_DAEMON || err == AVAHI_ERR_DISCONNECTED || err == AVAHI_ERR_DBUS_ERROR;
}

Error avahiError(std::string_view what, int err) { return Errorf("avahi: {}: {}", what, avahi_strerror(err)); }

struct PollDeleter {
  void operator()(AvahiSimplePoll* p) const { avahi_simple_poll_free(p); }
};
struct ClientDeleter {
  void operator()(AvahiClient* c) const { avahi_client_free(c); }  // frees its browsers and resolvers too
};

// One browse, used once. Its address is the callbacks' user data, so it must stay in place while
// the client lives. Callbacks run on the browsing thread, inside the Avahi calls Run makes, so the
// members need no lock.
class AvahiQuery {
 public:
  AvahiQuery(const MDNSQuery& query, const std::function<void(MDNSAnswer)>& deliver)
      : query_(query), deliver_(deliver) {}

  Status Run(const Context& ctx) {
    std::unique_ptr<AvahiSimplePoll, PollDeleter> poll(avahi_simple_poll_new());
    if (!poll) return Fail(Error("avahi: cannot create a poll loop"));
    int err = 0;
    // Declared after the poll loop so that it is destroyed first, since its watches and timers
    // belong to that loop. OnClient can already run inside this call, before client_ is set, which
    // is why it uses the client it is handed.
    std::unique_ptr<AvahiClient, ClientDeleter> client(
        avahi_client_new(avahi_simple_poll_get(poll.get()), AvahiClientFlags(0), OnClient, this, &err));
    if (!client) {
      if (daemonAbsent(err)) return Ok();
      return Fail(avahiError("connect to the mDNS daemon", err));
    }
    client_ = client.get();
    AvahiProtocol family = query_.ipv6 ? AVAHI_PROTO_UNSPEC : AVAHI_PROTO_INET;
    if (!avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, family, query_.service.c_str(), query_.domain.c_str(),
                                   AvahiLookupFlags(0), OnBrowse, this)) {
      return Fail(avahiError("browse " + query_.service, avahi_client_errno(client_)));
    }
    auto until = Context::Clock::now() + query_.timeout;
    while (!stopped_ && !ctx.Done()) {
      // Rounded up so that a last fraction of a millisecond still counts: 0.4 ms becomes 1, not 0,
      // which would end the browse early. With 250 ms left the waits are at most 100, 100 and 50.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Context::Clock::now()).count();
      if (left <= 0) break;
      // In slices, so that a cancelled context is seen on a quiet network.
      if (avahi_simple_poll_iterate(poll.get(), static_cast<int>(std::min<int64_t>(left, 100))) != 0) break;
    }
    // Running out of time, a cancelled context and a vanished daemon all end in Ok; answers
    // already delivered stand in either case.
    if (failure_) return Fail(*failure_);
    return Ok();
  }

 private:
  // Owns copies of the names, because Avahi's strings are valid only during the callback and a
  // second attempt needs them again.
  struct Resolve {
    AvahiQuery* query;
    AvahiIfIndex interface;
    AvahiProtocol protocol;
    std::string name, type, domain;
    AvahiProtocol address_family;
  };

  // Keeps the first failure, and the loop ends once the current iteration returns.
  void Stop(Error err) {
    if (!failure_) failure_ = std::move(err);
    stopped_ = true;
  }

  // The request is stored before the resolver is created, since the resolver needs its final
  // address. The resolver itself is not kept: OnResolve frees it after its event, or the client
  // does when Run ends.
  void StartResolve(Resolve r) {
    resolves_.push_back(std::move(r));
    Resolve& kept = resolves_.back();
    if (!avahi_service_resolver_new(client_, kept.interface, kept.protocol, kept.name.c_str(), kept.type.c_str(),
                                    kept.domain.c_str(), kept.address_family, AvahiLookupFlags(0), OnResolve,
                                    &kept)) {
      // One instance that cannot be resolved is only that instance lost.
      resolves_.pop_back();
    }
  }

  static void OnClient(AvahiClient* c, AvahiClientState state, void* self) {
    auto* q = static_cast<AvahiQuery*>(self);
    if (state != AVAHI_CLIENT_FAILURE) return;
    int err = avahi_client_errno(c);
    if (daemonAbsent(err)) {
      q->stopped_ = true;  // the daemon went away: what was found stands
      return;
    }
    q->Stop(avahiError("mDNS daemon", err));
  }

  static void OnBrowse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                       const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* self) {
    auto* q = static_cast<AvahiQuery*>(self);
    if (event == AVAHI_BROWSER_FAILURE) {
      q->Stop(avahiError("browse " + q->query_.service, avahi_client_errno(q->client_)));
      return;
    }
    // Removals and the "all for now" event are ignored, so a browse goes on until its timeout even
    // after the known instances have been listed.
    if (event != AVAHI_BROWSER_NEW || !name || !type || !domain) return;
    // One answer per instance, however many interfaces and families announce it.
    if (!q->asked_.insert(fmt::format("{}\n{}\n{}", name, type, domain)).second) return;
    // IPv4 is asked for first, even when the instance was announced over IPv6.
    q->StartResolve(Resolve{q, interface, protocol, name, type, domain, AVAHI_PROTO_INET});
  }

  static void OnResolve(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                        const char* name, const char* type, const char* domain, const char* host_name,
                        const AvahiAddress* address, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                        void* data) {
    auto* req = static_cast<Resolve*>(data);
    AvahiQuery* q = req->query;
    if (event == AVAHI_RESOLVER_FOUND && address) {
      MDNSAnswer a;
      // For example "Till", "_http._tcp" and "local" give "Till._http._tcp.local.", with the
      // closing dot of a full DNS name.
      a.full_name = fmt::format("{}.{}.{}.", name ? name : "", type ? type : "", domain ? domain : "");
      a.host_name = host_name ? host_name : "";
      char text[AVAHI_ADDRESS_STR_MAX] = {};
      avahi_address_snprint(text, sizeof text, address);
      (address->proto == AVAHI_PROTO_INET ? a.ipv4 : a.ipv6) = text;
      a.port = port;
      for (AvahiStringList* t = txt; t; t = avahi_string_list_get_next(t)) {
        // Built with the explicit length because a TXT entry may hold zero bytes.
        a.txt.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(t)),
                           avahi_string_list_get_size(t));
      }
      // Runs the caller's function inside the poll loop, so a slow one holds up the other answers
      // and the check of the deadline.
      q->deliver_(std::move(a));
    } else if (req->address_family == AVAHI_PROTO_INET && q->query_.ipv6) {
      // No IPv4 address: an IPv6 one will do.
      Resolve again = *req;
      // With the family changed, a second failure no longer meets the condition above, so an
      // instance gets at most one retry.
      again.address_family = AVAHI_PROTO_INET6;
      q->StartResolve(std::move(again));
    }
    // Freed after one event, found or failed; otherwise the resolver could report again with a
    // request that is gone.
    avahi_service_resolver_free(r);
    // Matched by address, not content, so a retry just added stays in the list. This comes last
    // because req dangles afterwards.
    q->resolves_.remove_if([req](const Resolve& x) { return &x == req; });
  }

  // Held by reference, so the caller's query and function must outlive this object.
  const MDNSQuery& query_;
  const std::function<void(MDNSAnswer)>& deliver_;
  AvahiClient* client_ = nullptr;
  std::set<std::string> asked_;
  std::list<Resolve> resolves_;  // stable addresses: each is its resolver's user data
  std::optional<Error> failure_;
  bool stopped_ = false;
};

class AvahiBrowser final : public MDNSBrowser {
 public:
  Status Browse(const Context& ctx, const MDNSQuery& query,
                const std::function<void(MDNSAnswer)>& deliver) override {
    // A fresh query for each call keeps the browser itself without state, and deliver is not used
    // after Browse returns.
    AvahiQuery q(query, deliver);
    return q.Run(ctx);
  }
};

}  // namespace

std::shared_ptr<MDNSBrowser> NewAvahiBrowser() { return std::make_shared<AvahiBrowser>(); }

}  // namespace cv::discovery
