/*
 * Serves the actions that tie a till to its shop in the cloud: claim code, terms, reconnect, new
 * shop, pairing and the device list. The posts share one path: the right or a manager's PIN,
 * checks of the till's state, the call into enroll, then an audit row, a wake of the sync where
 * the connection changed, and an HTML fragment for the page. Failures are turned into translation
 * keys by the functions towards the end, which test specific errors before general ones. A prompt
 * is an answer in itself, so a handler returns once one was rendered.
 */
#include "internal/pages/cloudstatus/enrol_actions.h"

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/base64.h"
#include "internal/clock/clock.h"
#include "internal/cloud/enrol/devices.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/enrol/moves.h"
#include "internal/cloud/enrol/pairing.h"
#include "internal/cloud/enrol/terms.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/cloudstatus/cloud_auth_chip.h"
#include "internal/pages/cloudstatus/registration_card.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/errors.h"
#include "internal/pages/next_steps.h"
#include "internal/pages/replaced_till.h"
#include "internal/pages/till_role.h"
#include "internal/pages/sale_support.h"
#include "internal/cloud/agent/services.h"
#include "internal/l10n/dateformat.h"
#include "internal/pages/settings_common.h"
#include "internal/qrpng/qrpng.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::cloudstatus {

namespace {

std::string esc(std::string_view s) { return tmpl::HTMLEscapeString(s); }

// Refusals go out through here with status 200 too, because htmx by default swaps in no error
// response and the message would never show. The html is written as it stands, so callers must
// escape its parts.
void fragment(http::ResponseWriter& w, const std::string& html) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(html).Ignore("the client hung up; there is no one left to answer");
}

// Takes plain text and escapes it. Text that is already escaped belongs in liveRefusal, or its
// entities would show as typed.
std::string refusal(std::string_view text) { return "<span class=\"error\">❌ " + esc(text) + "</span>"; }

// The "settings" right or a manager's PIN; none once the prompt was answered.
std::optional<elevationCheck> permitted(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                                        std::string_view route, std::string_view target, std::string_view summary_key,
                                        std::span<const elevationHiddenField> hidden) {
  // The prompt posts back to the given route with the hidden fields and the PIN, so each field the
  // action needs must be in hidden. An empty result means the response is written, and the caller
  // must return without writing more.
  elevationCheck check = checkOrElevate(deps, r, "settings", formField(r, kOverridePINField));
  if (check.Outcome != elevationOutcome::kRefused) return check;
  renderElevationPrompt(w, r, route, target, l10n::T(l10n::RequestLocale(r), summary_key).str(), hidden, check);
  return std::nullopt;
}

void wakeSync(const Deps& deps) {
  if (deps.CloudSyncNow) (void)deps.CloudSyncNow->TrySend();  // false when a wake is pending already
}

void claimCode(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  const std::string locale = l10n::RequestLocale(r);
  auto check = permitted(w, r, deps, "/api/enrol/claim-code", "#claim-code-msg", "elevation.summary.enrol_claim_code", {});
  if (!check) return;
  // A till without a configuration is treated as one that is not registered, so both end in the
  // same message.
  auto claim = deps.Cfg ? enroll::ClaimCode(r.context(), *deps.Cfg) : Result<enroll::ClaimInfo>(Fail(enroll::ErrNotRegistered));
  if (!claim) {
    logging::L().Warnf("claim code failed: {}", claim.error());
    // The first match decides: a refusing service is named first, then a missing registration, and
    // any other error gets the general text.
    const char* key = enroll::IsServiceRefused(claim.error())     ? "settings.enrol.service_unavailable"
                      : Is(claim.error(), enroll::ErrNotRegistered) ? "settings.enrol.not_registered"
                                                                    : "settings.enrol.claim_failed";
    return fragment(w, "<span class=\"error\">✗ " + esc(l10n::T(locale, key).str()) + "</span>");
  }
  settingsAudit(r, deps, *check, "enrollment", "-", "claim_code_generated", nlohmann::json::object());
  // Without a database the mark is skipped and the code is still shown, since it has been issued
  // by now.
  if (deps.Db) {
    enroll::DBSettings s(*deps.Db);
    enroll::MarkOperatorClaimed(r.context(), s);
  }
  wakeSync(deps);
  std::string html = "<div class=\"claim-code-box\"><div class=\"claim-code\">" + esc(claim->Code) +
                     "</div><div class=\"muted\">" + esc(l10n::T(locale, "settings.enrol.claim_expires").str()) +
                     "</div><a href=\"" + esc(claim->ClaimURL) + "\" target=\"_blank\" rel=\"noopener\">" +
                     esc(l10n::T(locale, "settings.enrol.claim_open").str()) + "</a>";
  // The QR code is an extra: if it can't be drawn, the code and the link above still do the job.
  // The base64 text needs no escaping, as its alphabet has no character that is special in HTML.
  if (auto png = qrpng::EncodePNG(claim->ClaimURL, 180)) {
    html += "<div class=\"claim-qr\"><img src=\"data:image/png;base64," + Base64Encode(*png) +
            "\" alt=\"\" width=\"180\" height=\"180\"><div class=\"muted\">" +
            esc(l10n::T(locale, "settings.enrol.claim_scan").str()) + "</div></div>";
  }
  // Closes the claim-code-box opened at the start of html, with or without the QR part in between.
  fragment(w, html + "</div>");
}

void terms(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  const std::string locale = l10n::RequestLocale(r);
  const std::string ticked = formField(r, "accept_terms");
  // The state of the tick box goes through the PIN prompt, so an approved post still shows whether
  // the terms were accepted.
  const elevationHiddenField hidden[] = {{"accept_terms", ticked}};
  // The right first: the till's state is for whoever may act on it.
  auto check = permitted(w, r, deps, "/api/enrol/terms", "#terms-msg", "elevation.summary.enrol_terms", hidden);
  if (!check) return;
  const enroll::EnrolmentStatus st = CurrentEnrolment();
  // Also guards the dereferences of Db and Cfg further down.
  if (!st.Registered || !deps.Db || !deps.Cfg) return fragment(w, refusal(l10n::T(locale, "settings.enrol.not_registered").str()));
  // An acceptance that was recorded but could not be sent is picked up here: the next post needs
  // no tick and records nothing new, it just sends again.
  const bool already = termsAlreadyAccepted(r.context(), deps);
  if (!already && ticked != "on" && ticked != "1") {
    return fragment(w, refusal(l10n::T(locale, "settings.enrol.terms.accept_required").str()));
  }
  enroll::DBSettings s(*deps.Db);
  if (!already) {
    // Recorded before it is sent, so a failed send can't lose the acceptance or its time.
    if (auto rec = enroll::RecordTermsAcceptance(r.context(), s, locale); !rec) {
      logging::L().Errorf("enrol terms: record terms acceptance: {}", rec.error());
      return fragment(w, refusal(l10n::T(locale, writeErrorKey(rec.error(), "settings.error.save_failed")).str()));
    }
  }
  if (auto sent = enroll::SendTermsAcceptance(r.context(), *deps.Cfg, s); !sent) {
    logging::L().Warnf("enrol terms send failed: {}", sent.error());
    const char* key = enroll::IsServiceRefused(sent.error())       ? "settings.enrol.service_unavailable"
                      : Is(sent.error(), enroll::ErrNotRegistered) ? "settings.enrol.not_registered"
                                                                   : "settings.enrol.terms.send_failed";
    return fragment(w, refusal(l10n::T(locale, key).str()));
  }
  settingsAudit(r, deps, *check, "enrollment", st.StoreID, "terms_accepted",
                {{"terms_version", std::string(enroll::kTermsVersion)}});
  // Read back from the settings, so the line shows the stored version and date even when the
  // acceptance is from an earlier post.
  enroll::TermsAcceptance a = enroll::AcceptedTerms(r.context(), s);
  // The first ten characters are the date: "2026-03-01T10:00:00Z" gives "2026-03-01".
  const std::string line = l10n::Tf(locale, "settings.enrol.terms.accepted", a.version, a.accepted_at.substr(0, 10));
  // The second element is swapped out of band by htmx: it replaces the terms block elsewhere on
  // the page with an empty hidden one, while the line itself goes to the form's target.
  fragment(w, "<span>✅ " + esc(line) + "</span><div id=\"terms-block\" hx-swap-oob=\"true\" hidden></div>");
}

// The escaped explanation of a failed reconnect or new shop.
std::string reconnectResultHTML(std::string_view locale, const Error& err) {
  auto text = [&](std::string_view key) { return esc(l10n::T(locale, key).str()); };
  if (auto live = enroll::IsDeviceLive(err)) {
    // This wording without a time stays when the error gives none or when its time has passed by
    // now.
    std::string when = text("settings.till_registration.blocked_soon");
    if (*live != Time{} && *live > clock::Now()) {
      when = text("settings.enrol.device_live");
      const std::string at = "<bdi>" + esc(l10n::FormatDateTime(l10n::ZonedTime::Local(*live), locale)) + "</bdi>";
      // The placeholder is filled after the text was escaped, so the bdi tags survive. A
      // translation without "%s" is shown unchanged.
      if (auto pos = when.find("%s"); pos != std::string::npos) when.replace(pos, 2, at);
    }
    return when + " " + text("settings.till_registration.blocked_help");
  }
  if (enroll::IsKeyRefused(err)) return text("settings.till_registration.key_refused");
  if (enroll::IsUpdateNeeded(err)) return text("settings.enrol.update_needed");
  if (enroll::IsRateLimited(err)) return text("settings.enrol.rate_limited");
  if (enroll::IsStoreNotReusable(err)) return text("settings.till_registration.store_not_reusable");
  // The causes shared with pairing come from enrolFailureKey; an empty key means it doesn't know
  // the error, and the search goes on.
  if (std::string key = enrolFailureKey(err); !key.empty()) return text(key);
  if (Is(err, enroll::ErrCannotReconnect) || Is(err, enroll::ErrIdentityFromEnvironment)) {
    return text("settings.till_registration.reconnect_unavailable");
  }
  return text("settings.till_registration.reconnect_failed");
}

// Both helpers take escaped HTML. The tabindex of -1 lets a script move the focus to the message
// without adding it to the tab order.
std::string liveRefusal(const std::string& html) { return "<span class=\"error\" tabindex=\"-1\">❌ " + html + "</span>"; }
std::string done(const std::string& html) { return "<span role=\"status\" tabindex=\"-1\">✅ " + html + "</span>"; }

void reconnect(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  const std::string locale = l10n::RequestLocale(r);
  auto check = permitted(w, r, deps, "/api/enrol/reconnect", "#reconnect-msg", "elevation.summary.enrol_reconnect", {});
  if (!check) return;
  // An empty reason with a missing configuration still refuses, and then the general "unavailable"
  // text takes the reason's place.
  if (std::string_view why = reconnectRefusalKey(r.context(), deps); !why.empty() || !deps.Cfg) {
    return fragment(w, refusal(l10n::T(locale, why.empty() ? "settings.till_registration.reconnect_unavailable" : why).str()));
  }
  enroll::DBSettings s(*deps.Db);
  enroll::Registered reg = enroll::Reconnect(r.context(), *deps.Cfg, s);
  if (reg.err) {
    logging::L().Warnf("enrol reconnect failed: {}", *reg.err);
    const std::string why = reconnectResultHTML(locale, *reg.err);
    // A device that still counts as live is a matter of waiting, so this case is shown muted and
    // not as an error.
    if (enroll::IsDeviceLive(*reg.err)) return fragment(w, "<span class=\"muted\" tabindex=\"-1\">" + why + "</span>");
    return fragment(w, liveRefusal(why));
  }
  // Done only after a successful reconnect, and before the sync is woken, so the woken run does
  // not start with the old lock-out still in place.
  cloudsync::ClearAuthLockout();
  settingsAudit(r, deps, *check, "enrollment", reg.status.StoreID, "reconnected", {{"store_id", reg.status.StoreID}});
  wakeSync(deps);
  fragment(w, done(esc(l10n::T(locale, "settings.till_registration.reconnect_ok").str())));
}

void newShop(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  const std::string locale = l10n::RequestLocale(r);
  auto t = [&](std::string_view key) { return l10n::T(locale, key).str(); };
  // Used by both prompts. With it the PIN prompt's post already counts as confirmed, so the user
  // is not asked a second time.
  const elevationHiddenField confirmed[] = {{"confirm_new_shop", "1"}};
  // The right first: a user without it meets the manager's PIN, whose prompt
  // names the change and whose approval is the confirmation; only a user
  // with the right is asked to confirm.
  auto check = permitted(w, r, deps, "/api/enrol/new-shop", "#new-shop-msg", "elevation.summary.enrol_new_shop", confirmed);
  if (!check) return;
  // Reached with the right but without the confirmation. Nothing has been changed up to here, so
  // closing the prompt leaves the till as it was.
  if (formField(r, "confirm_new_shop") != "1") {
    return renderConfirmPrompt(w, r, "/api/enrol/new-shop", "#new-shop-msg", t("settings.till_registration.new_shop_title"),
                               t("settings.till_registration.new_shop_confirm"), t("settings.till_registration.new_shop_yes"),
                               "claim", confirmed, true);
  }
  if (std::string_view why = reconnectRefusalKey(r.context(), deps); !why.empty() || !deps.Cfg) {
    return fragment(w, refusal(t(why.empty() ? "settings.till_registration.reconnect_unavailable" : why)));
  }
  // Taken before the call below replaces the identity; afterwards the old device and store ids
  // could no longer be compared or audited.
  const enroll::EnrolmentStatus before = CurrentEnrolment();
  enroll::DBSettings s(*deps.Db);
  enroll::Registered reg = enroll::StartAsNewStore(r.context(), *deps.Cfg, s);
  // The device id tells a refusal from a half-finished change. An error with the same id means
  // nothing happened; an error with a new id means the old identity is gone, and the rest must be
  // handled as a change.
  const bool changed = reg.status.DeviceID != before.DeviceID;
  const nlohmann::json ids = {{"old_store_id", before.StoreID}, {"store_id", reg.status.StoreID}};
  if (reg.err && !changed) {
    logging::L().Warnf("enrol new shop refused: {}", *reg.err);
    return fragment(w, liveRefusal(reconnectResultHTML(locale, *reg.err)));
  }
  // From here on the call succeeded or the identity changed, so a lock-out of the former identity
  // no longer applies.
  cloudsync::ClearAuthLockout();
  // Registered counts even with an error: the shop exists and only the signing key is still to
  // come, so the answer is a success with a note.
  if (reg.status.Registered) {
    if (reg.err) logging::L().Warnf("enrol new shop: registered, signing key fetch failed: {}", *reg.err);
    settingsAudit(r, deps, *check, "enrollment", reg.status.StoreID, "new_shop_registered", ids);
    wakeSync(deps);
    std::string text = esc(t("settings.till_registration.new_shop_ok"));
    if (reg.err) text += " " + esc(t("settings.till_registration.new_shop_key_later"));
    return fragment(w, done(text));
  }
  if (reg.err) logging::L().Warnf("enrol new shop failed: {}", *reg.err);
  // The identity was reset but no registration followed. The row is filed under the old store id,
  // the one that the change gave up.
  settingsAudit(r, deps, *check, "enrollment", before.StoreID, "new_shop_identity_reset", nlohmann::json::object());
  // Shown as an error although the reset took place, because the till has no registration yet; the
  // cause is added when there is one.
  std::string text = esc(t("settings.till_registration.new_shop_pending"));
  if (reg.err) text += " " + reconnectResultHTML(locale, *reg.err);
  fragment(w, liveRefusal(text));
}

// The shop as the confirmation names it: its own name, else its store id.
std::string shopForConfirmation(const Context& ctx, const Deps& deps) {
  std::string name = shopNameOrEmpty(ctx, deps);
  // The configured name is tried only when the shop has none of its own, and a placeholder in
  // either place gives way to the store id.
  if (name.empty() && deps.Cfg) name = std::string(TrimSpace(deps.Cfg->StoreName));
  return config::IsPlaceholderStoreName(name) ? CurrentEnrolment().StoreID : name;
}

void pair(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  const std::string locale = l10n::RequestLocale(r);
  auto t = [&](std::string_view key) { return l10n::T(locale, key).str(); };
  const std::string code(TrimSpace(formField(r, "code")));
  if (!deps.Cfg || !deps.Db) return fragment(w, refusal(t("settings.enrol.pair_failed")));
  enroll::DBSettings s(*deps.Db);
  // Runs before any prompt, so a code that fails this check is reported at once and nobody
  // confirms or enters a PIN for it.
  if (auto pre = enroll::PairPrecheck(r.context(), *deps.Cfg, s, code); !pre) return writePairError(w, locale, pre.error());
  // The confirmation comes back as a hidden field of the prompt below, so this handler runs from
  // the top for each step: confirm, then PIN if needed, then pair.
  const bool confirmed = formField(r, "confirm_replace") == "1";
  if (!confirmed && pairReplacesWorkingConnection(r, deps)) {
    // The code is single-use and pairing drops the working connection first:
    // the manager says yes before anything is sent.
    const bool moving = enroll::PairWouldMove(r.context(), *deps.Cfg, s);
    const std::string body = l10n::Tf(locale, moving ? "settings.move.confirm_body" : "settings.enrol.pair_replace_body",
                                      bidiIsolate(shopForConfirmation(r.context(), deps)),
                                      bidiIsolate(unbreakableCode(code)));
    // Carries the code as typed. The version shown in the body has invisible joiners added and
    // would not match.
    const elevationHiddenField hidden[] = {{"code", code}, {"confirm_replace", "1"}};
    return renderConfirmPrompt(w, r, "/api/enrol/pair", "#pair-msg",
                               t(moving ? "settings.move.confirm_title" : "settings.enrol.pair_replace_title"), body,
                               t(moving ? "settings.move.confirm_btn" : "settings.enrol.pair_replace_confirm"), "claim",
                               hidden, true);
  }
  std::vector<elevationHiddenField> hidden{{"code", code}};
  // Passed through the PIN prompt only if it was given; without it the approved post would be
  // asked to confirm the replacement again.
  if (confirmed) hidden.push_back({"confirm_replace", "1"});
  auto check = permitted(w, r, deps, "/api/enrol/pair", "#pair-msg", "elevation.summary.enrol_pair", hidden);
  if (!check) return;
  enroll::Registered reg = enroll::Pair(r.context(), *deps.Cfg, s, code);
  if (reg.err) {
    // A pending move arrives as an error, yet it is no failure: the request was made and waits for
    // a decision. So it is audited as "move_requested" and the user is led to its page.
    if (const auto* pending = As<enroll::MovePendingError>(*reg.err)) {
      settingsAudit(r, deps, *check, "enrollment", pending->Move.MoveID, "move_requested",
                    {{"target_store", pending->Move.TargetStore}});
      const std::string url = "/settings/cloud/move/" + pending->Move.MoveID;
      // htmx follows this header to the move's page; the link in the body leads to the same place
      // if the redirect does not happen.
      w.header().Set("HX-Redirect", url);
      return fragment(w, "<span>" + esc(t("settings.move.pending_msg")) + " <a href=\"" + esc(url) + "\">" +
                             esc(t("settings.move.notice_review")) + "</a></span>");
    }
    return writePairError(w, locale, *reg.err);
  }
  // No error but no registration either: reported as a failed pairing, with no audit row and no
  // wake of the sync.
  if (!reg.status.Registered) {
    return fragment(w, "<span class=\"error\">❌ " + esc(t("settings.enrol.pair_failed")) + ": " +
                           esc(t("settings.enrol.not_registered")) + "</span>");
  }
  settingsAudit(r, deps, *check, "enrollment", reg.status.StoreID, "paired", {{"store_id", reg.status.StoreID}});
  // A next-steps card held back until a pairing can show from now on; a card that is not deferred
  // stays as it is.
  promoteDeferredNextSteps(r.context(), deps);
  wakeSync(deps);
  fragment(w, "<span role=\"status\">✅ " + esc(t("settings.enrol.pair_success")) + " <code>" +
                  esc(reg.status.StoreID) + "</code></span>");
}

// Lists the shop's devices. It only reads, so a user without the right gets a plain 403 and no PIN
// prompt.
void devices(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  const std::string locale = l10n::RequestLocale(r);
  auto note = [&](std::string_view key) {
    fragment(w, "<span class=\"muted\">" + esc(l10n::T(locale, key).str()) + "</span>");
  };
  if (!canPerform(deps, r, "settings")) {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    // Marks the 403 as a deliberate refusal, so a script on the page can tell it from other
    // errors.
    w.header().Set("X-CV-Response", "refused");
    w.WriteHeader(403);
    w.Write("<span class=\"muted\">" + esc(l10n::T(locale, "settings.enrol.forbidden").str()) + "</span>")
        .Ignore("the client hung up; there is no one left to answer");
    return;
  }
  auto fleet = deps.Cfg ? enroll::Fleet(r.context(), *deps.Cfg) : Result<std::vector<enroll::Device>>(Fail(enroll::ErrNotRegistered));
  // A failed query and an empty list get different notes, so an unreachable service does not look
  // like a shop without devices.
  if (!fleet) return note("settings.enrol.fleet_unavailable");
  if (fleet->empty()) return note("settings.enrol.fleet_empty");
  std::string html = "<p class=\"muted\">" + esc(l10n::T(locale, "settings.enrol.fleet_title").str()) + " (" +
                     std::to_string(fleet->size()) + ")</p><ul style=\"margin:.2rem 0; padding-inline-start:1.1rem\">";
  for (const auto& d : *fleet) {
    // A device without a name is listed by its full id; the shortened id follows in either case
    // and tells apart devices of the same name.
    html += "<li>" + esc(d.Name.empty() ? d.DeviceID : d.Name) + " <code class=\"muted\">" + esc(shortDeviceID(d.DeviceID)) +
            "</code></li>";
  }
  fragment(w, html + "</ul>");
}

}  // namespace

// Returns "" for an error it has no wording for. Each caller then picks its own fallback:
// pairErrorKey the general pairing failure, reconnectResultHTML its remaining checks.
std::string enrolFailureKey(const Error& err) {
  if (enroll::IsServiceRefused(err)) return "settings.enrol.service_unavailable";
  if (Is(err, enroll::ErrEndpointNotConfigured)) return "settings.enrol.not_configured";
  if (Is(err, enroll::ErrAttemptNotStarted)) return "settings.enrol.busy";
  if (Is(err, enroll::ErrShopNotNamed)) return "settings.enrol.name_required";
  // Status and code must both match; a 409 with another code falls through to "".
  if (const auto* h = As<enroll::RegisterHTTPError>(err); h && h->Status == 409 && h->Code == "replace_code_main_till_only") {
    return "setup.cloud.error.replace_main_till_only";
  }
  return "";
}

// Wraps text in the marks U+2068 and U+2069, so a right-to-left name can't reorder the sentence
// around it. Direction controls within the text are dropped first: a stray U+2069 would end the
// isolate early.
std::string bidiIsolate(std::string_view text) {
  std::string out = "\u2068";
  for (size_t i = 0; i < text.size(); ++i) {
    // U+202A to U+202E and U+2066 to U+2069: embeddings, overrides and isolates.
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2) {
      const auto b1 = static_cast<unsigned char>(text[i + 1]), b2 = static_cast<unsigned char>(text[i + 2]);
      if ((b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9)) {
        // Together with the loop's own step this skips all three bytes.
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out + "\u2069";
}

// Adds a word joiner after each hyphen, so "AB-CD" is not broken across two lines. It is invisible
// but part of the string, so the result is for display and not for sending.
std::string unbreakableCode(std::string_view code) {
  std::string out;
  for (char c : code) {
    out += c;
    if (c == '-') out += "\u2060";
  }
  return out;
}

// True only if there is a connection to lose: a till that is locked out or was replaced can't use
// its registration any more, so pairing it anew needs no confirmation.
bool pairReplacesWorkingConnection(http::Request& r, const Deps& deps) {
  return CurrentEnrolment().Registered && !cloudSignInLockedOut() && !tillReplaced(r, deps).replaced;
}

// Several codes share one text: "store_merging" and "store_has_till" both tell the user that the
// target is unavailable. The match is exact, and an unknown code gets the general refusal, so a
// new code still gives a message.
std::string moveRefusalKey(std::string_view code) {
  static const std::pair<std::string_view, std::string_view> kKeys[] = {
      {"move_pending", "settings.move.refused_pending"},
      {"rate_limited", "settings.move.refused_rate_limited"},
      {"move_rate_limited", "settings.move.refused_rate_limited"},
      {"store_merging", "settings.move.refused_target_unavailable"},
      {"store_has_till", "settings.move.refused_target_unavailable"},
      {"move_target_unavailable", "settings.move.refused_target_unavailable"},
      {"move_needs_owner", "settings.move.refused_needs_owner"},
      {"move_other_owner", "settings.move.refused_other_owner"},
      {"move_fiscal_device", "settings.move.refused_fiscal_device"},
      {"move_shop_has_tills", "settings.move.refused_shop_has_tills"},
      {"move_currency_mismatch", "settings.move.refused_currency"},
      {"move_declined_recently", "settings.move.refused_declined_recently"},
      {"move_source_unavailable", "settings.move.refused_source_unavailable"},
  };
  for (auto [c, key] : kKeys) {
    if (c == code) return std::string(key);
  }
  return "settings.move.refused";
}

namespace {

// The till's own refusals of a pairing: the screen says all there is to say.
std::optional<std::string_view> knownPairRefusal(const Error& err) {
  // Holds pointers to the error values, which Is compares with err. A refusal added here gets its
  // own text and also drops out of the log in writePairError.
  static const std::pair<const Error*, std::string_view> kKnown[] = {
      {&enroll::ErrPairOtherShop, "settings.enrol.pair_store_mismatch"},
      {&enroll::ErrIdentityFromEnvironment, "settings.enrol.pair_identity_pinned"},
      {&enroll::ErrReplicaWithoutShop, "settings.enrol.pair_replica_no_store"},
      {&enroll::ErrHistoryLeftBehind, "settings.move.source_lost"},
  };
  for (const auto& [known, key] : kKnown) {
    if (Is(err, *known)) return key;
  }
  return std::nullopt;
}

}  // namespace

// The till's own refusals are tried first, then the service's refusal of a move by its code, then
// the causes shared with reconnecting. The result is never empty.
std::string pairErrorKey(const Error& err) {
  if (auto key = knownPairRefusal(err)) return std::string(*key);
  if (const auto* refused = As<enroll::MoveRefusedError>(err)) return moveRefusalKey(refused->Code);
  std::string key = enrolFailureKey(err);
  return key.empty() ? "settings.enrol.pair_failed" : key;
}

// Logs a refused move and each unexpected error; a known refusal is shown to the user without a
// log entry. Every case ends in a 200 fragment.
void writePairError(http::ResponseWriter& w, std::string_view locale, const Error& err) {
  if (As<enroll::MoveRefusedError>(err)) {
    logging::L().Warnf("enrol pair (move) refused: {}", err);
  } else if (!knownPairRefusal(err)) {
    logging::L().Warnf("enrol pair failed: {}", err);
  }
  fragment(w, refusal(l10n::T(locale, pairErrorKey(err)).str()));
}

// An id of up to 16 bytes is returned whole; one of 20 keeps its first 16 and gains an ellipsis.
// It is meant for reading, as two long ids can shorten to the same text.
std::string shortDeviceID(const std::string& id) { return id.size() <= 16 ? id : id.substr(0, 16) + "…"; }

// The handlers hold deps by reference, so it must live as long as the router. The routes ask for a
// signed-in user only; the "settings" right is checked inside each handler.
void registerEnrolActions(auth::Router& router, const Deps& deps) {
  router.Handle(
      "POST /api/enrol/claim-code", [&deps](http::ResponseWriter& w, http::Request& r) { claimCode(w, r, deps); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/enrol/terms", [&deps](http::ResponseWriter& w, http::Request& r) { terms(w, r, deps); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/enrol/reconnect", [&deps](http::ResponseWriter& w, http::Request& r) { reconnect(w, r, deps); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/enrol/new-shop", [&deps](http::ResponseWriter& w, http::Request& r) { newShop(w, r, deps); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/enrol/pair", [&deps](http::ResponseWriter& w, http::Request& r) { pair(w, r, deps); },
      auth::kSignedInRoute);
  router.Handle(
      "GET /api/enrol/devices", [&deps](http::ResponseWriter& w, http::Request& r) { devices(w, r, deps); },
      auth::kSignedInRoute);
}

}  // namespace cv::pages::cloudstatus
