// The Tills page's card reader cards: phones waiting to pair as readers, and
// the paired phones with their rename and removal.
#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/cardreaders/card_readers_repo.h"
#include "internal/fleet/pairing_repo.h"
#include "internal/fleet/verification.h"
#include "internal/lantls/cert.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/fleet_services.h"
#include "internal/pages/route_bind.h"
#include "internal/pages/errors.h"
#include "internal/pages/fleet/pairing_api.h"
#include "internal/pages/fleet/reader_pairing.h"
#include "internal/readerlink/reader_hub.h"
#include "internal/render/render.h"
#include "platform/http/http.h"
#include "platform/template/value.h"

namespace cv::pages::fleet {

namespace {

namespace cr = ::cv::cardreaders;

// Filters the list and also guards the routes with an id in their path, so a reader of another
// kind or a removed one can be neither renamed nor revoked here.
bool pairedPhone(const cr::CardReader& r) { return r.Kind == "phone" && r.Source == "paired" && r.RemovedAt.empty(); }

// A linked phone's last reported state ("unavailable" before its first
// report); "offline" without a link.
std::string readerPresence(const FleetServices& links, std::string_view id) {
  if (!links.ReaderLinks) return "offline";
  auto st = links.ReaderLinks->ReaderState(id);
  // The hub knows no state for this id, which is shown the same way as having no hub at all.
  if (!st) return "offline";
  return st->State.empty() ? "unavailable" : st->State;
}

// The paired phones in the store's order.
void renderReaderList(http::ResponseWriter& w, http::Request& r, const Deps& deps, const FleetServices& links,
                      int status, std::string msg_key) {
  auto readers = cr::CardReaderRepo(deps.Db).ListActive(r.context());
  if (!readers) return LogAndLocalizedError(w, r, 500, "pairings.error.server", "card_readers", readers.error());
  tmpl::List rows;
  for (const auto& rd : *readers) {
    // The store lists readers of other kinds as well; they have no place on this card.
    if (!pairedPhone(rd)) continue;
    rows.push_back(tmpl::Value(tmpl::Map{{"ID", tmpl::Value(rd.ID)},
                                         {"Name", tmpl::Value(rd.Name)},
                                         {"State", tmpl::Value(readerPresence(links, rd.ID))},
                                         {"LastUsed", tmpl::Value(rd.LastUsedAt)}}));
  }
  w.header().Set("Cache-Control", "no-store");
  // Headers must be set before the status is written, so Cache-Control comes first. A 200 is left
  // for the first body write to send.
  if (status != 200) w.WriteHeader(status);
  render::RenderPartial("ui/partials/tills_card_readers.html",
                        tmpl::Value(tmpl::Map{{"Readers", tmpl::Value(std::move(rows))},
                                              {"MsgKey", tmpl::Value(std::move(msg_key))}}))(w, r);
}

// On false the 403 has already been written, and the caller must return without writing more.
bool admit(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (canPerform(deps, r, "sync_management")) return true;
  w.WriteHeader(403);
  return false;
}

void readerRequests(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admit(w, r, deps)) return;
  const Context& ctx = r.context();
  // Nothing to show when phone pairing is off or when this till follows a main till. This is
  // decided before any pairing row is read.
  if (!phoneReaderPairingOn(ctx, deps) || !deps.SyncPrimaryURL(ctx).empty()) return w.WriteHeader(204);
  tmpl::List pending;
  // A phone can complete its pairing only over TLS with a known pin, so without TLS serving the
  // requests are not even read and the card is told why.
  bool needs_tls = !lantls::Serving();
  if (!needs_tls) {
    auto rows = cv::fleet::PairingRepo().ListPending(ctx, *deps.Db);
    if (!rows) return LogAndLocalizedError(w, r, 500, "pairings.error.server", "pairings", rows.error());
    // Goes into the verification code of each row, so it is read once, ahead of the loop.
    auto till_id = cv::fleet::LANTillID(ctx, *deps.Db);
    if (!till_id) return LogAndLocalizedError(w, r, 500, "pairings.error.server", "pairings", till_id.error());
    for (const auto& p : *rows) {
      // Requests for the till roles belong to the pending pairings list, which in turn leaves card
      // readers out.
      if (p.RequestedRole != cv::fleet::kRoleCardReader) continue;
      pending.push_back(tmpl::Value(tmpl::Map{{"ID", tmpl::Value(p.ID)},
                                              {"DeviceName", tmpl::Value(p.DeviceName)},
                                              {"VerificationCode", tmpl::Value(verificationCodeFor(p, *till_id))}}));
    }
  }
  w.header().Set("Cache-Control", "no-store");
  render::RenderPartial("ui/partials/tills_reader_requests.html",
                        tmpl::Value(tmpl::Map{{"NeedsTLS", tmpl::Value(needs_tls)},
                                              {"Requests", tmpl::Value(std::move(pending))}}))(w, r);
}

// Unlike the requests card, this one does not ask whether the till follows another; it depends on
// the phone pairing setting alone.
void readerList(http::ResponseWriter& w, http::Request& r, const Deps& deps, const FleetServices& links) {
  if (!admit(w, r, deps)) return;
  if (!phoneReaderPairingOn(r.context(), deps)) return w.WriteHeader(204);
  renderReaderList(w, r, deps, links, 200, "");
}

// The paired phone of the path, or the 404 written.
std::optional<cr::CardReader> phoneOfPath(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  auto got = cr::CardReaderRepo(deps.Db).Get(r.context(), r.PathValue("id"));
  // A failed lookup, a removed phone and a reader of another kind are answered alike.
  if (!got || !pairedPhone(*got)) {
    http::PlainError(w, "404 page not found", 404);
    return std::nullopt;
  }
  return *got;
}

void renameReader(http::ResponseWriter& w, http::Request& r, const Deps& deps, const FleetServices& links) {
  if (!admit(w, r, deps)) return;
  auto phone = phoneOfPath(w, r, deps);
  if (!phone) return;
  // The name goes to the store as it was typed, and the store decides whether it is acceptable.
  auto st = cr::CardReaderRepo(deps.Db).Rename(r.context(), phone->ID, r.PostFormValue("name"));
  if (!st) {
    // A refused name redraws the list with status 409 and a message, so the user sees the names as
    // they still are.
    if (Is(st.error(), cr::ErrName)) return renderReaderList(w, r, deps, links, 409, "tap.reader.rename_taken");
    return LogAndLocalizedError(w, r, 500, "pairings.error.server", "card_readers", st.error());
  }
  // Reached only after the store accepted the name, so a refused rename leaves no audit entry.
  auditCardReader(r.context(), deps, signedInID(r), phone->ID, "card_reader_renamed", nullptr);
  renderReaderList(w, r, deps, links, 200, "");
}

void revokeReader(http::ResponseWriter& w, http::Request& r, const Deps& deps, const FleetServices& links) {
  if (!admit(w, r, deps)) return;
  // A second check on top of admit. It also yields the actor for the audit entry, and without one
  // the handler stops before looking the phone up.
  auto actor = authorizePairingManager(w, r, deps);
  if (!actor) return;
  auto phone = phoneOfPath(w, r, deps);
  if (!phone) return;
  // The record is removed before the link is cut. The other way round, a phone that reconnects at
  // once would still find its active record.
  if (auto removed = cr::CardReaderRepo(deps.Db).SoftRemove(r.context(), phone->ID); !removed) {
    return LogAndLocalizedError(w, r, 500, "pairings.error.server", "card_readers", removed.error());
  }
  dropReaderLink(links, phone->ID);
  auditCardReader(r.context(), deps, *actor, phone->ID, "card_reader_revoked", nullptr);
  // htmx raises this event in the page when the answer arrives, so other parts of the page can
  // reload. It has to be set before the list is rendered.
  w.header().Set("HX-Trigger", "tills-changed");
  // The list is read afresh, so the phone just removed is no longer in it.
  renderReaderList(w, r, deps, links, 200, "tap.reader.revoked");
}

}  // namespace

// The routes ask only for a signed-in user; the finer permission is checked by admit at the start
// of each handler. The id in the two POST paths is read by phoneOfPath.
void registerReaderManagement(auth::Router& router, const Deps& deps, const FleetServices& links) {
  router.Handle("GET /ui/tills/reader-requests", bindDeps(deps, readerRequests), auth::kSignedInRoute);
  router.Handle("GET /ui/tills/readers", bindDeps(deps, links, readerList), auth::kSignedInRoute);
  router.Handle("POST /ui/tills/readers/{id}/rename", bindDeps(deps, links, renameReader), auth::kSignedInRoute);
  router.Handle("POST /ui/tills/readers/{id}/revoke", bindDeps(deps, links, revokeReader), auth::kSignedInRoute);
}

}  // namespace cv::pages::fleet
