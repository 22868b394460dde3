/*
 * Serves cloud notices: the inbox page, the actions on a single row, the bell, strip and toast
 * fragments, and the switch that turns the feature on or off. Handlers hold no state of their own;
 * each request builds a repo over the shared database and reads the settings again. Row actions
 * pass the gate first, change the store, then read the notice back and render it, so the answer
 * shows what was really stored. The event "notices-changed" goes out with those answers so that
 * other parts of the page can refresh.
 */
#include "internal/pages/notices.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/clock/clock.h"
#include "internal/l10n/dateformat.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/errors.h"
#include "internal/pages/route_bind.h"
#include "internal/pages/settings_common.h"
#include "internal/pages/shell_page.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"

namespace cv::pages {

namespace {

constexpr std::string_view kNoticesTemplate = "ui/pages/notices.html";
constexpr std::string_view kView = "notices.view";
constexpr std::string_view kChanged = "notices-changed";
constexpr int64_t kToastMS = 10000;

// noticesEnabled answers false without a database, so a route that has asked it may rely on
// deps.Db being set here.
cloud::CloudNoticeRepo noticeStore(const Deps& deps) { return cloud::CloudNoticeRepo(*deps.Db, 100, 262144); }

// Clears a fragment: by default htmx swaps in an empty body sent with 200, but leaves the old
// content standing on a 204. The headers must be set before WriteHeader sends them.
void emptyOK(http::ResponseWriter& w) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
}

// Narrows the stored severity to three values for the templates, so "urgent" or an empty text
// shows as "info". The rules about critical notices test the stored value instead.
std::string severityOf(const cloud::CloudNotice& n) {
  if (n.Severity == "critical" || n.Severity == "important") return n.Severity;
  return "info";
}

tmpl::Value noticeValue(const cloud::CloudNotice& n, std::string_view locale) {
  return tmpl::Map{{"ID", tmpl::Value(n.ID)},
                   {"Title", tmpl::Value(n.Title)},
                   {"SenderKind", tmpl::Value(n.SenderKind)},
                   {"SenderName", tmpl::Value(n.SenderName)},
                   {"Severity", tmpl::Value(severityOf(n))},
                   {"Dismissed", tmpl::Value(n.DismissedAt.has_value())},
                   {"Expires", tmpl::Value(l10n::FormatDate(l10n::ZonedTime::Local(n.ExpiresAt), locale))}};
}

// Every key is set on each call, and a row without a link carries an empty value under "Link".
// Body goes in as tmpl::HTML, so it must already be the output of cloudnotice::RenderBody, as
// newNoticeRow makes it; a raw notice text must not be put there.
tmpl::Map noticeRowValue(const noticeRowView& v, std::string_view locale) {
  tmpl::Value link;
  if (v.Link) {
    link = tmpl::Map{{"Kind", tmpl::Value(v.Link->Kind)},
                     {"Target", tmpl::Value(v.Link->Target)},
                     {"Label", tmpl::Value(v.Link->Label)}};
  }
  return tmpl::Map{{"N", noticeValue(v.N, locale)},
                   {"Body", tmpl::Value(tmpl::HTML{v.Body})},
                   {"Link", std::move(link)},
                   {"LinkExternal", tmpl::Value(v.LinkExternal)},
                   {"LinkLabelKey", tmpl::Value(v.LinkLabelKey)},
                   {"Open", tmpl::Value(v.Open)},
                   {"Unread", tmpl::Value(v.Unread)},
                   {"Partner", tmpl::Value(v.Partner)},
                   {"CanAck", tmpl::Value(v.CanAck)},
                   {"Acked", tmpl::Value(v.Acked)},
                   {"Tab", tmpl::Value(v.Tab)}};
}

// Fragments reflect the state of the moment and differ between users, hence no-store.
void renderBlock(http::ResponseWriter& w, http::Request& r, std::string_view block, tmpl::Map data) {
  w.header().Set("Cache-Control", "no-store");
  render::RenderBlock(std::string(kNoticesTemplate), std::string(block), tmpl::Value(std::move(data)))(w, r);
}

std::string firstQuery(http::Request& r, std::string_view key) { return std::string(r.query().Get(key)); }

// Holds deps by reference, so the Deps object must outlive every handler bound to this one.
class noticeRoutes {
 public:
  explicit noticeRoutes(const Deps& deps) : deps_(deps) {}

  // Does not use gate() because a refusal here is a whole error page, while the row routes answer
  // with a short localized error.
  void inbox(http::ResponseWriter& w, http::Request& r) {
    if (!noticesEnabled(r.context(), deps_)) return http::NotFound(w, r);
    if (!canPerform(deps_, r, kView)) return render::RenderError(w, r, 403, "common.error.manager_or_admin_required");
    const Context& ctx = r.context();
    // Anything but "all" falls back to the unread tab, so a missing or odd parameter still gives a
    // valid page.
    std::string tab = firstQuery(r, "tab") == "all" ? "all" : "unread";
    std::string open = firstQuery(r, "open");
    Time now = clock::Now();
    auto repo = noticeStore(deps_);
    auto list = repo.List(ctx, now, tab == "unread");
    if (!list) return render::RenderError(w, r, 500, "common.error.server", list.error());
    bool can_ack = noticesCanAcknowledge(deps_, r);
    std::string locale = l10n::ResolveLocale(w, r);
    tmpl::List rows;
    for (auto& n : *list) {
      bool is_open = !open.empty() && n.ID == open;
      if (is_open && !n.ReadAt) {
        // Opening is reading; a failed mark only means it stays unread.
        repo.MarkRead(ctx, n.ID, now).Ignore("it only stays unread");
        // The loop variable is a reference and is changed before newNoticeRow copies it, so the
        // opened row is built as read in this same answer.
        n.ReadAt = now;
      }
      rows.push_back(tmpl::Value(noticeRowValue(newNoticeRow(n, is_open, can_ack, tab), locale)));
    }
    // Counted after the loop so that a notice opened by this request is no longer included. A
    // failed count shows as 0 rather than losing the page.
    auto unread = repo.UnreadCount(ctx, now);
    tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.notices").str())},
                   {"theme", tmpl::Value(deps_.ResolvedTheme(r))},
                   {"menuItems", menuItemsValue(deps_)},
                   {"Rows", tmpl::Value(std::move(rows))},
                   {"Tab", tmpl::Value(tab)},
                   {"Unread", tmpl::Value(unread ? unread->count : 0)}};
    renderShellPage(w, r, std::string(kNoticesTemplate), tmpl::Value(std::move(data)));
  }

  void read(http::ResponseWriter& w, http::Request& r) {
    if (!gate(w, r)) return;
    std::string id(r.PathValue("id"));
    if (auto st = noticeStore(deps_).MarkRead(r.context(), id, clock::Now()); !st) {
      // The row is still answered after a failed mark; since rowAnswer reads the notice again, it
      // then shows as it is stored.
      logging::L().Warnf("notices: mark read: {}", st.error());
    }
    rowAnswer(w, r, id, true);
  }

  void row(http::ResponseWriter& w, http::Request& r) {
    if (!gate(w, r)) return;
    rowAnswer(w, r, std::string(r.PathValue("id")), false);
  }

  void dismiss(http::ResponseWriter& w, http::Request& r) {
    if (!gate(w, r)) return;
    std::string id(r.PathValue("id"));
    auto repo = noticeStore(deps_);
    // A critical notice stays until it is acknowledged.
    if (auto n = repo.Get(r.context(), id); n && *n && (*n)->Severity != "critical") {
      if (auto st = repo.Dismiss(r.context(), id, clock::Now()); !st) {
        logging::L().Warnf("notices: dismiss: {}", st.error());
      }
    }
    rowAnswer(w, r, id, false);
  }

  void ack(http::ResponseWriter& w, http::Request& r) {
    if (!gate(w, r)) return;
    // gate() only asks for the right to view; acknowledging also needs a manager.
    if (!noticesCanAcknowledge(deps_, r)) return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
    std::string id(r.PathValue("id"));
    if (auto st = noticeStore(deps_).Acknowledge(r.context(), id, clock::Now()); !st) {
      // When this returns true it has already written the answer, so nothing more may be sent.
      if (answerIfNoSpace(w, r, st.error(), "notices")) return;
      return LocalizedError(w, r, 404, "common.error.server");
    }
    // The strip shows one notice at a time, so an acknowledgement made there is answered with the
    // strip built anew: whichever notice now comes first, or nothing. Elsewhere the row itself is
    // the answer.
    if (firstQuery(r, "from") == "strip") {
      w.header().Set("HX-Trigger", std::string(kChanged));
      return stripFragment(w, r, deps_);
    }
    rowAnswer(w, r, id, true);
  }

  // The shell asks for this on its own, so a switched-off feature, a missing permission and a
  // failed count all give an empty fragment instead of an error.
  void bell(http::ResponseWriter& w, http::Request& r) {
    if (!noticesEnabled(r.context(), deps_) || !canPerform(deps_, r, kView)) return emptyOK(w);
    auto unread = noticeStore(deps_).UnreadCount(r.context(), clock::Now());
    if (!unread) return emptyOK(w);
    std::string count;
    // 9 shows as "9", 10 and above as "9+", and 0 leaves the text empty. The exact number still
    // goes to the template as Unread.
    if (unread->count >= 10) {
      count = "9+";
    } else if (unread->count > 0) {
      count = std::to_string(unread->count);
    }
    renderBlock(w, r, "notices_bell",
                {{"Unread", tmpl::Value(unread->count)},
                 {"Count", tmpl::Value(count)},
                 {"Critical", tmpl::Value(unread->critical)}});
  }

  void toast(http::ResponseWriter& w, http::Request& r) {
    if (!noticesEnabled(r.context(), deps_) || !canPerform(deps_, r, kView)) return emptyOK(w);
    Time now = clock::Now();
    auto repo = noticeStore(deps_);
    auto next = repo.NextToast(r.context(), now);
    if (!next || !*next) return emptyOK(w);
    // Counted as shown only once it is marked, so a failed mark shows it later.
    if (auto st = repo.MarkToasted(r.context(), (*next)->ID, now); !st) return emptyOK(w);
    std::string locale = l10n::ResolveLocale(w, r);
    renderBlock(w, r, "notices_toast",
                {{"N", noticeValue(**next, locale)},
                 {"Body", tmpl::Value(tmpl::HTML{cloudnotice::RenderBody((*next)->Body, true)})},
                 {"DismissMS", tmpl::Value(kToastMS)}});
  }

  void strip(http::ResponseWriter& w, http::Request& r) { stripFragment(w, r, deps_); }

  // Asks for "settings" rather than the right to view notices, and does not ask noticesEnabled,
  // since that would make switching on impossible while the feature is off.
  void toggle(http::ResponseWriter& w, http::Request& r) {
    if (!canPerform(deps_, r, "settings")) return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
    const Context& ctx = r.context();
    r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
    std::string value = r.PostFormValue("enabled");
    // An unticked checkbox sends no field, so a missing value means off, as does any value other
    // than "on" or "1".
    bool enabled = value == "on" || value == "1";
    // Only switching on is refused in a channel without outside links; switching off works in each
    // of them.
    if (enabled && !noticeLinksOutAllowed()) return http::NotFound(w, r);
    if (!deps_.Settings) {
      return LogAndLocalizedError(w, r, 500, "settings.error.save_failed", "settings_notices",
                                  Error("no settings store"));
    }
    // The switch is saved before anything else, so a failure here leaves the notices and their
    // cursor untouched. Later failures are only logged and do not undo it.
    if (auto st = deps_.Settings->SetMany(ctx, {{"notices.enabled", enabled ? "true" : "false"}}); !st) {
      return LogAndLocalizedError(w, r, 500, "settings.error.save_failed", "settings_notices", st.error());
    }
    if (!enabled) {
      // A later switch-on starts from a fresh list rather than the cursor of an old one.
      if (auto st = noticeStore(deps_).Reset(ctx); !st) logging::L().Warnf("notices: reset: {}", st.error());
      if (auto st = deps_.Settings->SetMany(ctx, {{"notices.rev", ""}, {"notices.lang", ""}}); !st)
        logging::L().Warnf("notices: clear the cursor: {}", st.error());
    }
    // Reached only after the setting was stored, so a failed save leaves no audit entry. The
    // outcome is filled in as allowed because the permission check at the top has already passed.
    settingsAudit(r, deps_, elevationCheck{.Outcome = elevationOutcome::kAllowed, .ActorID = settingsActorID(r)},
                  "settings", "notices.enabled", "notices_enabled_changed", {{"enabled", enabled}});
    // There is nothing to swap in, but htmx raises the event from the header on a 204 too.
    w.header().Set("HX-Trigger", std::string(kChanged));
    w.WriteHeader(204);
  }

 private:
  // On false the answer has already been written, so the caller must return at once. The switch is
  // tested before the permission: while notices are off, everyone gets 404, whatever their rights.
  bool gate(http::ResponseWriter& w, http::Request& r) {
    if (!noticesEnabled(r.context(), deps_)) {
      http::NotFound(w, r);
      return false;
    }
    if (!canPerform(deps_, r, kView)) {
      LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
      return false;
    }
    return true;
  }

  // Reads the notice afresh instead of trusting what the action meant to store. The open flag only
  // decides whether the row comes back unfolded: true after read and acknowledge, false after row
  // and dismiss.
  void rowAnswer(http::ResponseWriter& w, http::Request& r, const std::string& id, bool open) {
    Time now = clock::Now();
    auto n = noticeStore(deps_).Get(r.context(), id);
    // Set before either answer below, because headers cannot be added once the response has
    // started.
    w.header().Set("HX-Trigger", std::string(kChanged));
    // Gone or expired while on screen: the empty answer takes the row away.
    if (!n || !*n || (*n)->ExpiresAt <= now) return emptyOK(w);
    std::string tab = firstQuery(r, "tab");
    noticeRowView view = newNoticeRow(**n, open, noticesCanAcknowledge(deps_, r), tab);
    std::string locale = l10n::ResolveLocale(w, r);
    renderBlock(w, r, "notice_row", noticeRowValue(view, locale));
  }

  const Deps& deps_;
};

}  // namespace

bool noticeLinksOutAllowed() {
  std::string channel = buildinfo::CurrentChannel();
  return channel == "direct" || channel == "sideload";
}

// Read on each request, so the switch takes effect without a restart. A missing or unreadable
// setting counts as off, and the channel rule wins even over a stored "true".
bool noticesEnabled(const Context& ctx, const Deps& deps) {
  if (!noticeLinksOutAllowed() || !deps.Db || !deps.Settings) return false;
  auto value = deps.Settings->Get(ctx, "notices.enabled");
  return value && *value && cloudnotice::Truthy(**value);
}

// Needs a signed-in user who is a manager and also holds "notices.view"; a request without a user
// is refused before the pointer is used.
bool noticesCanAcknowledge(const Deps& deps, http::Request& r) {
  auto user = auth::FromContext(r);
  return user && user->IsManager() && canPerform(deps, r, kView);
}

std::string noticeBody(std::string_view body) { return cloudnotice::RenderBody(body, noticeLinksOutAllowed()); }

noticeRowView newNoticeRow(const cloud::CloudNotice& n, bool open, bool can_ack, std::string_view tab) {
  noticeRowView v;
  v.N = n;
  v.Body = noticeBody(n.Body);
  v.Unread = n.Unread();
  v.Open = open;
  v.Partner = n.SenderKind == "partner";
  v.Acked = n.AckedAt.has_value();
  v.Tab = std::string(tab);
  // For a user who may acknowledge, a critical notice offers it until it has been done; an
  // important one never does.
  v.CanAck = can_ack && n.Severity == "critical" && !n.AckedAt;
  // A link that does not parse is dropped and the row is shown without it. An https link also
  // needs a channel that allows links out, while other kinds pass in any channel.
  if (auto link = cloudnotice::ParseLink(n.LinkJSON); link && (link->Kind != "https" || noticeLinksOutAllowed())) {
    v.LinkExternal = link->Kind == "https";
    v.LinkLabelKey = TrimSpace(link->Label).empty();
    // The move comes last because Kind and Label are still read from link in the lines above.
    v.Link = std::move(*link);
  }
  return v;
}

// Shown even to a viewer without "notices.view"; the permission only decides what the template is
// told in CanView and CanAck. This is a free function since both the strip route and an
// acknowledgement made from the strip end here.
void stripFragment(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!noticesEnabled(r.context(), deps)) return emptyOK(w);
  auto strip = noticeStore(deps).Strip(r.context(), clock::Now());
  // This check must stay ahead of front() below, which is undefined on an empty list.
  if (!strip || strip->empty()) return emptyOK(w);
  bool can_view = canPerform(deps, r, kView);
  bool can_ack = can_view && noticesCanAcknowledge(deps, r);
  std::string locale = l10n::ResolveLocale(w, r);
  renderBlock(w, r, "notices_strip",
              {{"N", noticeValue(strip->front(), locale)},
               {"CanView", tmpl::Value(can_view)},
               {"CanAck", tmpl::Value(can_ack)}});
}

void registerNoticesPages(auth::Router& router, const Deps& deps) {
  // One handler object serves all the routes, shared through the pointer given to each binding.
  auto routes = std::make_shared<noticeRoutes>(deps);
  // The shell's own refreshes: they never keep a session awake, and a board
  // page shows them too.
  const auth::RoutePolicy shell_poll{.background = true, .board = auth::Board::kFragment};
  router.Handle("GET /notices", bindRoute(routes, &noticeRoutes::inbox), auth::kSignedInRoute);
  router.Handle("POST /notices/{id}/read", bindRoute(routes, &noticeRoutes::read), auth::kSignedInRoute);
  router.Handle("GET /notices/{id}/row", bindRoute(routes, &noticeRoutes::row), auth::kSignedInRoute);
  router.Handle("POST /notices/{id}/dismiss", bindRoute(routes, &noticeRoutes::dismiss), auth::kSignedInRoute);
  router.Handle("POST /notices/{id}/ack", bindRoute(routes, &noticeRoutes::ack), auth::kSignedInRoute);
  // The fixed paths do not clash with the {id} patterns, which have one segment more:
  // "/notices/bell" has two, "/notices/{id}/row" three.
  router.Handle("GET /notices/bell", bindRoute(routes, &noticeRoutes::bell), shell_poll);
  router.Handle("GET /notices/strip", bindRoute(routes, &noticeRoutes::strip), shell_poll);
  router.Handle("GET /notices/toast", bindRoute(routes, &noticeRoutes::toast), shell_poll);
  router.Handle("POST /api/settings/notices", bindRoute(routes, &noticeRoutes::toggle), auth::kSignedInRoute);
}

}  // namespace cv::pages
