/*
 * Carries a phone through its life as a card reader: completing its pairing, recognising it on
 * later requests, serving its link, replacing its bearer and letting it withdraw. Pairing turns a
 * pending request into a reader record and hands out a bearer of which the store gets just the
 * hash. authReader later matches that hash together with the certificate pin of the connection,
 * and the credential it returns is what the link, rotation and withdrawal handlers take. The pin
 * ties these steps together: a bearer shown over plain HTTP or under an unexpected certificate is
 * not accepted.
 */
#include "internal/pages/fleet/reader_pairing.h"

#include <set>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/cardreaders/card_readers_repo.h"
#include "internal/clock/clock.h"
#include "internal/db/uuid.h"
#include "internal/fleet/pairing_repo.h"
#include "internal/fleet/verification.h"
#include "internal/lantls/cert.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/fleet_services.h"
#include "internal/pages/errors.h"
#include "internal/fleet/bearer_failures.h"
#include "internal/pages/page_response.h"
#include "internal/pages/replaced_till.h"
#include "internal/readerlink/reader_hub.h"
#include "internal/pages/sync_auth.h"
#include "internal/pairingpush/broadcaster.h"
#include "internal/pluginreg/entries_repo.h"
#include "internal/pluginreg/entry_views_repo.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"

namespace cv::pages::fleet {

namespace {

constexpr std::string_view kReaderPairComponent = "pairing_api";
constexpr std::string_view kReaderPairServerKey = "pairings.error.server";
// Bounds the names numbered by uniqueReaderName, suffix included.
constexpr size_t kMaxReaderName = 40;

// What a lower-cased name reads as, for the uniqueness rule of the store.
std::string foldedReaderName(std::string_view s) {
  std::string out;
  // std::tolower is undefined for negative values, which plain char can hold for bytes of
  // non-ASCII text; hence the cast to unsigned char first.
  for (char c : s) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The action has already taken place when this is called, so a failed insert is logged and not
// passed back to the caller.
void auditCardReader(const Context& ctx, const Deps& deps, std::string_view actor, std::string_view reader_id,
                     std::string_view action, const nlohmann::json& details) {
  if (auto st = audit::AuditRepo().InsertAudit(ctx, *deps.Db,
                                                {.ActorID = actor,
                                                 .EntityType = "card_reader",
                                                 .EntityID = reader_id,
                                                 .Action = action,
                                                 .CreatedAt = FormatRFC3339UTC(clock::Now())},
                                                details);
      !st) {
    logging::L().Errorf("card readers: audit {} for {}: {}", action, reader_id, st.error());
  }
}

// Missing settings, a failed read and an unset value all count as off. The value is trimmed and
// lower-cased first: " On " switches pairing on, "yes" does not.
bool phoneReaderPairingOn(const Context& ctx, const Deps& deps) {
  if (!deps.Settings) return false;
  auto v = deps.Settings->Get(ctx, "card_readers.phone_pairing");
  if (!v || !*v) return false;
  std::string s = ToLowerASCII(TrimSpace(**v));
  return s == "on" || s == "1" || s == "true";
}

// A payment entry counts as reader-capable when its plugin has an active hook named after its key;
// the key "card" would need "payment.card.readers". Exactly one entry must qualify, because a
// phone is bound to one method and there is nothing here to choose between two.
Result<std::pair<std::string, std::string>> resolveReaderMethod(const Context& ctx, const Deps& deps) {
  auto entries = pluginreg::PluginEntryViewsRepo().ListPaymentEntries(ctx, *deps.Db);
  if (!entries) return Fail(entries.error());
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& e : *entries) {
    auto hook = pluginreg::PluginEntriesRepo().HasActiveHook(ctx, *deps.Db, e.PluginID,
                                                             fmt::format("payment.{}.readers", e.EntryKey));
    // A failed query ends the search. Skipping the entry could make one of two capable methods
    // look like the only one.
    if (!hook) return Fail(hook.error());
    if (*hook) kept.emplace_back(e.EntryKey, e.PluginID);
  }
  if (kept.size() != 1) return Fail(Error("no single reader-capable payment method"));
  return kept.front();
}

// Compares without regard to ASCII case and tries the numbers 2 to 99. With "Phone" and "phone
// (2)" taken, a new "Phone" becomes "Phone (3)".
std::string uniqueReaderName(const Context& ctx, const cardreaders::CardReaderRepo& repo, std::string_view name) {
  auto readers = repo.ListActive(ctx);
  // Without the list no clash can be seen here, so the name goes on unchanged and the store's own
  // rule decides.
  if (!readers) return std::string(name);
  std::set<std::string> taken;
  for (const auto& r : *readers) taken.insert(foldedReaderName(r.Name));
  if (!taken.contains(foldedReaderName(name))) return std::string(name);
  for (int n = 2; n <= 99; ++n) {
    std::string suffix = fmt::format(" ({})", n);
    // Starts again from the full name for each number. A name of 40 characters is cut to 36 for "
    // (2)" and to 35 for " (10)". The cut goes through CutUTF8 so that it does not split a
    // character.
    std::string_view base = name;
    while (RuneCount(base) + suffix.size() > kMaxReaderName) base = CutUTF8(base, base.size() - 1);
    std::string candidate = std::string(base) + suffix;
    if (!taken.contains(foldedReaderName(candidate))) return candidate;
  }
  return std::string(name);
}

// The last step of a phone's pairing. The checks that can fail without harm come before the
// request is consumed; the credential is made after it.
void completeReaderPairing(http::ResponseWriter& w, http::Request& r, const Deps& deps, const FleetServices& links,
                           const cv::fleet::PendingPairingRow& row) {
  const Context& ctx = r.context();
  constexpr std::string_view kNotFound = "404 page not found";
  // The phone must come over TLS under the same certificate pin that was stored with its request.
  // A mismatch looks like an unknown path.
  if (!r.tls() || row.ServedPin.empty() || lantls::ServedPin(r) != row.ServedPin) {
    return http::PlainError(w, kNotFound, 404);
  }
  // Resolved before Consume, so a till without a single suitable method answers 409 and leaves the
  // request pending.
  auto method = resolveReaderMethod(ctx, deps);
  if (!method) return writeJSONError(w, 409, "no_reader_method");
  auto used = cv::fleet::PairingRepo().Consume(ctx, *deps.Db, row.ID);
  if (!used) return LogAndLocalizedError(w, r, 500, kReaderPairServerKey, kReaderPairComponent, used.error());
  // The request could not be consumed, for instance because it was used already, so no second
  // reader is made from it.
  if (!*used) return http::PlainError(w, kNotFound, 404);
  auto bearer = db::RandomHex(32);
  auto ref = db::RandomHex(6);
  if (!bearer || !ref) return LogAndLocalizedError(w, r, 500, kReaderPairServerKey, kReaderPairComponent, Error("no random bytes"));
  cardreaders::CardReaderRepo repo(deps.Db);
  // The store receives the hash; the bearer itself leaves only in the answer below and cannot be
  // read back later.
  auto made = repo.CreatePaired(ctx, SHA256Hex(*bearer), row.ServedPin,
                                cardreaders::CardReader{.Name = uniqueReaderName(ctx, repo, row.DeviceName),
                                                        .MethodKey = method->first,
                                                        .PluginID = method->second,
                                                        .ReaderRef = "rd_" + *ref,
                                                        .Kind = "phone"});
  if (!made) {
    if (Is(made.error(), cardreaders::ErrLimit)) return writeJSONError(w, 409, "reader_limit");
    return LogAndLocalizedError(w, r, 500, kReaderPairServerKey, kReaderPairComponent, made.error());
  }
  // A request has just left the waiting list, so the pages that follow it are woken.
  if (links.PairingPush) links.PairingPush->Publish();
  // No signed-in user takes part in this request, so the actor is "system".
  auditCardReader(ctx, deps, "system", made->ID, "card_reader_paired", {{"name", made->Name}, {"method", method->first}});
  w.header().Set("Cache-Control", "no-store");
  writeJSON(w, 200, {{"data", {{"reader_id", made->ID}, {"bearer", *bearer}, {"pin", row.ServedPin}}}, {"error", nullptr}});
}

// Tells three outcomes apart: a credential, an empty result for a caller who is not recognised,
// and store_failed when the lookup itself broke, so that a store error need not be taken for a bad
// bearer.
readerLookup authReader(http::Request& r, const Deps& deps) {
  std::string bearer = bearerOf(r);
  if (bearer.empty() || !r.tls() || !deps.Db) return {};
  auto got = cardreaders::CardReaderCredentialRepo(deps.Db).ByBearerHashAt(r.context(), hashBearer(bearer),
                                                                           clock::Now());
  if (!got) return {.store_failed = true};
  if (!*got) return {};
  std::string served = lantls::ServedPin(r);
  // With current pin A and next pin B, a connection served under A or B passes and one under C
  // does not. With no next pin, only A passes. The separate test for an empty next pin keeps it
  // from ever counting as a match.
  if (served.empty() || (served != (*got)->PinSPKI && ((*got)->NextPin.empty() || served != (*got)->NextPin))) {
    return {};
  }
  return {.cred = std::make_shared<const cardreaders::ReaderCredential>(std::move(**got))};
}

// Does nothing when there is no hub, so callers need not check.
void dropReaderLink(const FleetServices& links, std::string_view reader_id) {
  if (links.ReaderLinks) links.ReaderLinks->DisconnectReader(reader_id);
}

void serveReaderLink(http::ResponseWriter& w, http::Request& r, const Deps& deps, const FleetServices& links,
                     const cardreaders::ReaderCredential& cred) {
  cardreaders::CardReaderCredentialRepo creds(deps.Db);
  // The phone has arrived under the announced next pin, so that becomes its current one. A failure
  // is only logged, because authReader accepts the next pin as well and the promotion is tried
  // again on the next connection.
  if (std::string served = lantls::ServedPin(r); !cred.NextPin.empty() && served == cred.NextPin) {
    if (auto st = creds.PromotePin(r.context(), cred.ReaderID, served); !st) {
      logging::L().Warnf("reader {}: promote next pin: {}", cred.ReaderID, st.error());
    }
  }
  if (!deps.SyncPrimaryURL(r.context()).empty()) return http::PlainError(w, "connect to the main till", 409);
  // The refusal has already been written when this returns true.
  if (refuseIfReplaced(w, r, deps)) return;
  // The host part of "ip:port" ("[ip6]:port"); the whole address without a port.
  std::string_view addr = r.remote_addr();
  // Brackets mark an IPv6 address with a port, and a single colon marks the plain form with a
  // port. Several colons without brackets are a bare IPv6 address, kept whole because a cut at the
  // first colon would leave a fragment.
  if (addr.starts_with('[') && addr.find(']') != std::string_view::npos) {
    addr = addr.substr(1, addr.find(']') - 1);
  } else if (std::count(addr.begin(), addr.end(), ':') == 1) {
    addr = addr.substr(0, addr.find(':'));
  }
  creds.Touch(r.context(), cred.ReaderID, addr);
  if (!links.ReaderLinks) return writeJSONError(w, 503, "reader_link_unavailable");
  links.ReaderLinks->ServeReader(w, r, cred.ReaderID);
}

void rotateReaderBearer(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                        const cardreaders::ReaderCredential& cred) {
  auto fresh = db::RandomHex(32);
  if (!fresh) return LogAndLocalizedError(w, r, 500, "sync.error.server", "sync_bearer_rotate", fresh.error());
  // The hash of the presented bearer goes along with the new one, so the store can refuse the swap
  // when that bearer is no longer current. The caller then gets 409 and the fresh bearer is
  // dropped.
  auto changed = cardreaders::CardReaderCredentialRepo(deps.Db).RotateBearer(
      r.context(), cred.ReaderID, hashBearer(bearerOf(r)), hashBearer(*fresh), clock::Now());
  if (!changed) return LogAndLocalizedError(w, r, 500, "sync.error.server", "sync_bearer_rotate", changed.error());
  if (!*changed) return writeJSONError(w, 409, "this bearer was already replaced");
  logging::L().Infof("sync: card reader {} rotated its credential", cred.ReaderID);
  w.header().Set("Cache-Control", "no-store");
  // The new bearer is given out here and nowhere else; the log line above names just the reader.
  writeJSON(w, 200, {{"data", {{"bearer", *fresh}}}, {"error", nullptr}});
}

// The phone removes itself with its own credential, without a manager, which is why it is limited
// to a short time after enrolment. Later removals go through the main till.
void withdrawReader(http::ResponseWriter& w, http::Request& r, const Deps& deps, const FleetServices& links,
                    const cardreaders::ReaderCredential& cred) {
  if (!cv::fleet::withinJoinWithdrawWindow(cred.CreatedAt, clock::Now())) {
    return http::PlainError(w, "enrolment is too old to withdraw; remove the reader on the main till", 409);
  }
  cardreaders::CardReaderRepo repo(deps.Db);
  // Store first, then the link, as in a manager's removal, so a quick reconnect does not find the
  // active record.
  if (auto removed = repo.SoftRemove(r.context(), cred.ReaderID); !removed) {
    return LogAndLocalizedError(w, r, 500, "sync.error.server", "sync_api", removed.error());
  }
  dropReaderLink(links, cred.ReaderID);
  auditCardReader(r.context(), deps, "system", cred.ReaderID, "card_reader_withdrawn", {{"name", cred.Name}});
  w.header().Set("HX-Trigger", "tills-changed");
  w.WriteHeader(204);
}

}  // namespace cv::pages::fleet
