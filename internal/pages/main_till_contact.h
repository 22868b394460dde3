#pragma once
// How contact with the main till has gone, as a till that follows one keeps
// it. Every exchange with the main till reports here: an answer of any status
// is a contact, a request that got no answer a failed one. A contact is
// stamped in memory and in "sync.last_contact_at"; the main-till watch counts
// the failures, decides when the main till counts as unreachable and looks
// for it when it moved. The problems "sync.main_till_contact" and
// "sync.link_pairing_revoked" are raised and resolved here. Nothing here
// fails its caller or waits on the network. Safe from any thread.

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv {
class Context;
}

namespace cv::pages {

struct Deps;

// A good contact: the link client may dial again after a refusal, the watch
// resets, and the contact problems are resolved (logged with their count).
void primaryContactOK(const Context& ctx, const Deps& deps);
// A failed one: the watch counts it; the contact that makes the main till
// unreachable logs the WARN with "sync.main_till_contact", the others INFO.
void primaryContactFailed(const Context& ctx, const Deps& deps, std::string_view reason);
// An exchange of a forwarded request: answered (any status) or not.
void reportMainExchange(const Context& ctx, const Deps& deps, bool answered, std::string_view reason);
// The watch proved the main till at a new address: audited ("primary_relinked")
// and the link client dials it at once.
void primaryRelinked(const Context& ctx, const Deps& deps, std::string_view from, std::string_view to);
// The main till refused this till's pairing: the WARN with "sync.link_pairing_revoked".
void linkPairingRevoked();
// Every problem a till that follows a main till can have, resolved (after a promotion).
void resolveReplicaSyncProblems();

// Stamps the contact at t (memory and "sync.last_contact_at", RFC 3339 UTC);
// answers the text written.
std::string recordMainContact(const Context& ctx, const Deps& deps, Time t);
void markLinkContact(const Context& ctx, const Deps& deps);
// The pulls' stamp with their last good pull, written only on an additional
// till ("this till is not a replica (no sync.primary_url)" otherwise).
Status recordMainContactIfReplica(const Context& ctx, const Deps& deps, Time t, std::string_view last_pull_ok);
// While linked: the contact stays fresh as long as the pulls succeed.
void refreshLinkContact(const Context& ctx, const Deps& deps);

// The test behind Deps::Links' MainTillUnreachable: on a till that follows a main
// till, its link view says "unreachable" or "rejoin".
bool mainTillUnreachable(const Context& ctx, const Deps& deps);

}  // namespace cv::pages
