/*
 * Serves the pages and slot panels that plug-ins describe as data. A request is matched to a page
 * entry, the plug-in is asked over the event bus within a time limit, and its answer is decoded
 * into a document, a redirect or a long job, then drawn as a whole page, a fragment or an alert.
 * Views, actions and the side-by-side asks for a slot go through the same ask function, so the
 * permission check and the decoding are alike for them. Files of a post belong to the request
 * until a job takes them. registerPluginViews must run first, as it installs the route and the two
 * hooks that lead here.
 */
#include "internal/pages/pluginscreens/plugin_views.h"

#include <fmt/format.h>

#include <future>
#include <regex>
#include <nlohmann/json.hpp>

#include "internal/agentaction/agentaction.h"
#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/eventbus/bus.h"
#include "internal/identity/auth_repo.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/plugin_slots.h"
#include "internal/pages/pluginjobs/plugin_job.h"
#include "internal/pages/pluginscreens/plugin_pages.h"
#include "internal/pages/pluginscreens/plugin_uploads.h"
#include "internal/pages/shell_page.h"
#include "internal/pluginreg/entry_views_repo.h"
#include "internal/plugins/manager/plugin_manager.h"
#include "internal/plugins/permission_check.h"
#include "internal/plugins/reserved_routes.h"
#include "internal/pluginview/view.h"
#include "internal/render/render.h"
#include "platform/http/http.h"

namespace cv::pluginview {

// What the templates see of a prepared view.
inline void TemplateFields(tmpl::Fields<ViewOption>& f) {
  f("Value", &ViewOption::value)("Label", &ViewOption::label)("Selected", &ViewOption::selected);
}
inline void TemplateFields(tmpl::Fields<ViewField>& f) {
  f("Name", &ViewField::name)("Label", &ViewField::label)("Kind", &ViewField::kind)("Value", &ViewField::value);
  f("Required", &ViewField::required)("Checked", &ViewField::checked)("Options", &ViewField::options);
}
inline void TemplateFields(tmpl::Fields<ViewCell>& f) { f("Value", &ViewCell::value)("Kind", &ViewCell::kind); }
inline void TemplateFields(tmpl::Fields<ViewLabelValue>& f) {
  f("Label", &ViewLabelValue::label)("Value", &ViewLabelValue::value);
}
inline void TemplateFields(tmpl::Fields<ViewStep>& f) { f("Label", &ViewStep::label)("State", &ViewStep::state); }
inline void TemplateFields(tmpl::Fields<ViewPaging>& f) {
  f("Text", &ViewPaging::text)("PrevURL", &ViewPaging::prev_url)("NextURL", &ViewPaging::next_url);
  f("Target", &ViewPaging::target)("PosID", &ViewPaging::pos_id);
}
inline void TemplateFields(tmpl::Fields<ViewTurn>& f) {
  f("Role", &ViewTurn::role)("Text", &ViewTurn::text)("Tools", &ViewTurn::tools);
}
inline void TemplateFields(tmpl::Fields<ViewChat>& f) {
  f("Turns", &ViewChat::turns)("Action", &ViewChat::action)("Placeholder", &ViewChat::placeholder);
  f("Question", &ViewChat::question)("History", &ViewChat::history)("Failed", &ViewChat::failed);
}
inline void TemplateFields(tmpl::Fields<ViewConfirmRow>& f) {
  f("Item", &ViewConfirmRow::item)("Field", &ViewConfirmRow::field)("Before", &ViewConfirmRow::before);
  f("After", &ViewConfirmRow::after);
}
inline void TemplateFields(tmpl::Fields<ViewConfirm>& f) {
  f("ID", &ViewConfirm::id)("Title", &ViewConfirm::title)("ConfirmLabel", &ViewConfirm::confirm_label);
  f("Rows", &ViewConfirm::rows);
}
inline void TemplateFields(tmpl::Fields<ViewListedItem>& f) {
  f("Name", &ViewListedItem::name)("EditURL", &ViewListedItem::edit_url)("Thumb", &ViewListedItem::thumb);
}
inline void TemplateFields(tmpl::Fields<ViewItemList>& f) {
  f("Items", &ViewItemList::items)("CatalogURL", &ViewItemList::catalog_url);
}
inline void TemplateFields(tmpl::Fields<ViewComponent>& f) {
  f("Type", &ViewComponent::type)("Text", &ViewComponent::text)("Level", &ViewComponent::level);
  f("Tiles", &ViewComponent::tiles)("Columns", &ViewComponent::columns)("Rows", &ViewComponent::rows);
  f("Items", &ViewComponent::items)("Title", &ViewComponent::title)("Action", &ViewComponent::action);
  f("Label", &ViewComponent::label)("Style", &ViewComponent::style)("Submit", &ViewComponent::submit);
  f("Fields", &ViewComponent::fields)("Multipart", &ViewComponent::multipart)("Alt", &ViewComponent::alt);
  f("QRSize", &ViewComponent::qr_size)("Steps", &ViewComponent::steps);
  // The one value a template trusts: a data address the till made itself.
  f.Method("QR", [](const ViewComponent& c) { return tmpl::URL{c.qr}; });
  f.Method("Paging", [](const ViewComponent& c) { return c.paging ? tmpl::Value(*c.paging) : tmpl::Value(); });
  f.Method("Chat", [](const ViewComponent& c) { return c.chat ? tmpl::Value(*c.chat) : tmpl::Value(); });
  f.Method("Confirm", [](const ViewComponent& c) { return c.confirm ? tmpl::Value(*c.confirm) : tmpl::Value(); });
  f.Method("ItemList", [](const ViewComponent& c) { return c.item_list ? tmpl::Value(*c.item_list) : tmpl::Value(); });
}
inline void TemplateFields(tmpl::Fields<View>& f) { f("Title", &View::title)("Components", &View::components); }

}  // namespace cv::pluginview

namespace cv::pages::pluginscreens {

namespace {

namespace pv = pluginview;
using Json = nlohmann::ordered_json;

constexpr std::string_view kPage = "ui/pages/plugin_view.html";
// How long a slot's panel waits for its view.
constexpr std::chrono::seconds kSlotAskLimit{2};

// None when the plug-in manager is of another kind or not set; viewContext then passes no own keys
// to the decoders.
std::optional<std::set<std::string>> managerOwnKeys(const Deps& deps, std::string_view plugin) {
  auto pm = std::dynamic_pointer_cast<plugins::manager::PluginManager>(deps.Pm);
  if (!pm) return std::nullopt;
  return pm->OwnLocaleKeys(plugin);
}

// This package's own look-up of the manager's locale keys; a test puts its
// own in its place (SetOwnKeysLookup). Nothing outside fills it.
std::atomic<OwnKeysLookup> g_own_keys{managerOwnKeys};

// The live page entries plug-ins may serve: not empty, under no core prefix.
std::vector<pluginreg::PageEntryRow> servedEntries(const Context& ctx, const Deps& deps) {
  // No database and a failed listing both give an empty list, so serveEntry finds no entry and the
  // /plugin/ handler answers 404.
  if (!deps.Db) return {};
  auto listed = pluginreg::PluginEntryViewsRepo().ListPageEntries(ctx, *deps.Db);
  if (!listed) {
    logging::L().Warnf("plugin pages: list entries: {}", listed.error());
    return {};
  }
  std::erase_if(*listed, [](const auto& e) { return e.Route.empty() || plugins::ReservedPageRoutePrefix(e.Route); });
  return std::move(*listed);
}

// Gathers what the decoders get to judge an answer by: the plug-in's own locale keys, its own
// served routes and whether the entry takes files. The entries are listed anew on each call.
pv::Context viewContext(const Context& ctx, const Deps& deps, const pluginreg::PageEntryRow& entry) {
  pv::Context c;
  c.plugin_id = entry.PluginID;
  if (auto keys = g_own_keys.load()(deps, entry.PluginID)) c.own_keys.insert(keys->begin(), keys->end());
  for (const auto& e : servedEntries(ctx, deps)) {
    if (e.PluginID == entry.PluginID) c.own_routes.push_back(e.Route);
  }
  c.uploads = entry.UploadMaxMB > 0;
  return c;
}

// The signed-in operator as the plug-in sees them.
std::optional<Json> pluginOperator(const Deps& deps, http::Request& r) {
  auto user = auth::FromContext(r);
  if (!user || user->ID.empty()) return std::nullopt;
  // If the grants cannot be read, the permissions stay an empty list and the ask still goes out,
  // with a warning logged.
  Json grants = Json::array();
  if (deps.Db) {
    auto got = identity::AuthRepo(*deps.Db).RoleGrants(r.context(), *deps.Db, user->Role);
    if (got) {
      for (auto& g : *got) grants.push_back(std::move(g));
    } else {
      logging::L().Warnf("plugin ask: read \"{}\" grants: {}", user->Role, got.error());
    }
  }
  return Json{{"user_id", user->ID}, {"role", user->Role}, {"permissions", std::move(grants)}};
}

// The operator an AI agent may act for in this request's asks: the
// signed-in user bound to the sign-in and to one fresh request id, which
// scopes the ceilings of proposals and reads.
std::optional<agentaction::Operator> agentOperator(const http::Request& r) {
  auto user = auth::FromContext(r);
  std::string session = auth::SessionKey(r);
  // User, sign-in and request id are all needed; if one is missing, boundedAskPlugin gets no
  // operator and opens no operator scope.
  if (!user || user->ID.empty() || session.empty()) return std::nullopt;
  auto req = db::RandomHex(8);
  if (!req) return std::nullopt;
  return agentaction::Operator{user->ID, user->Role, std::move(session), std::move(*req)};
}

// The confirmation cards are the agent proposals' screens' (PluginServices::Confirms).
void resolveConfirms(const PluginServices& plugins, http::Request& r, pv::View& view,
                     std::string_view plugin, std::string_view locale) {
  if (plugins.Confirms) plugins.Confirms->Fill(r, view, plugin, locale);
}

// The query's view parameters: sorted, at most 20, "_job" aside, short keys
// and values only.
Json viewParams(const http::Request& r) {
  Json out = Json::object();
  for (const auto& [k, vals] : r.query().map()) {
    // The cap counts accepted parameters, since skipped ones never enter out. Of a repeated key
    // the first value counts: a=1&a=2 gives a = "1".
    if (out.size() >= 20) break;
    std::string v = vals.empty() ? "" : vals.front();
    if (k == "_job" || k.empty() || k.size() > 64 || v.size() > 256) continue;
    out[k] = v;
  }
  return out;
}

pv::FormValues formValues(const http::Values& v) {
  pv::FormValues out;
  for (const auto& [k, vals] : v.map()) out[k] = vals;
  return out;
}

// At most one branch applies to a value: text and booleans go out as they are, money as an object
// such as {"minor":1250,"currency":"EUR"}.
Json postValuesJSON(const pv::Post& post) {
  Json form = Json::object();
  for (const auto& [name, value] : post.values) {
    if (auto* s = std::get_if<std::string>(&value)) form[name] = *s;
    if (auto* b = std::get_if<bool>(&value)) form[name] = *b;
    if (auto* m = std::get_if<pv::Money>(&value)) form[name] = Json{{"minor", m->minor}, {"currency", m->currency}};
  }
  return form;
}

// The answer of one page request.
struct Answer {
  std::optional<pv::Document> document;
  std::string redirect;
  std::optional<Error> error;
  bool invalid = false;  // the plug-in answered, but not a view the till draws
  // Read for failures and when too many jobs run. 502 stands for a plug-in that could not be asked
  // or understood; postAction puts in 400, 429 or 503 when the form was refused.
  int status = 502;
  std::string job_event;  // an action answered with a long job
  Json payload;           // the action's payload, for the job
};

// Who asks and under which right; safe to use from another thread than the
// request's.
struct Asker {
  Context ctx;
  std::optional<Json> op;
  std::optional<agentaction::Operator> agent;  // the operator an AI agent may act for
  std::string permission = "ui:page";
  std::chrono::milliseconds limit = kViewAskLimit;
};

// The one way both views and actions reach the plug-in: right checked, operator added, asked under
// the limit, answer decoded by kind. What goes wrong is put in error, and logging it is left to
// the callers.
Answer ask(const Deps& deps, const Asker& who, const pluginreg::PageEntryRow& entry, std::string_view event,
           Json payload, bool action) {
  Answer out;
  if (!deps.Db) {
    out.error = Error("no database");
    return out;
  }
  // Checked before anything is sent, so a plug-in without the right does not learn of the request
  // or the operator.
  if (auto st = plugins::CheckPermission(who.ctx, *deps.Db, entry.PluginID, who.permission); !st) {
    out.error = st.error();
    return out;
  }
  if (who.op) payload["operator"] = *who.op;
  auto raw = boundedAskPlugin(who.ctx, deps, entry.PluginID, event, payload.dump(), who.limit,
                              who.agent ? &*who.agent : nullptr);
  if (!raw) {
    out.error = raw.error();
    return out;
  }
  pv::Context ctx = viewContext(who.ctx, deps, entry);
  if (!action) {
    auto d = pv::DecodeViewAnswer(*raw, ctx);
    if (!d) out.error = d.error();
    // invalid marks an answer that could not be decoded; a timeout or refused right leaves it
    // false, so the page can tell the two apart.
    out.invalid = !d;
    if (d) out.document = std::move(*d);
    return out;
  }
  auto a = pv::DecodeActionAnswer(*raw, ctx);
  if (!a) {
    out.error = a.error();
    out.invalid = true;
  } else if (!a->job_event.empty()) {
    // A job event takes precedence over a document or redirect in the same answer. The payload,
    // with the operator in it, is kept because the job is started with it.
    out.job_event = a->job_event;
    out.payload = std::move(payload);
  } else {
    out.document = std::move(a->document);
    out.redirect = a->redirect;
  }
  return out;
}

// The operator's post: its form decoded and its files staged, the plug-in
// asked. The uploads are the caller's to release.
Answer postAction(const Deps& deps, http::Request& r, const Asker& who, const pluginreg::PageEntryRow& entry,
                  std::string_view locale, pv::Post& post, std::vector<PluginUpload>& uploads) {
  Answer out;
  auto read = readPluginViewForm(r, entry);
  if (!read) {
    out.status = pluginViewFormFailStatus(read.error());
    out.error = read.error();
    return out;
  }
  // Handed to the caller before the ask, so that its guard releases the files also when the ask
  // fails.
  post = std::move(read->post);
  uploads = std::move(read->uploads);
  Json handles = Json::array();
  for (const auto& u : uploads) {
    handles.push_back(Json{{"field", u.field},
                           {"handle", u.handle},
                           {"filename", u.filename},
                           {"size", u.size},
                           {"content_type", u.content_type}});
  }
  Json payload{{"view", entry.View},
               {"action", post.action},
               {"form", postValuesJSON(post)},
               {"invalid", post.invalid},
               {"upload_handles", std::move(handles)},
               {"locale", locale}};
  // Added when the post carried a chat history, so a missing key tells the plug-in there was none.
  if (post.has_history) {
    Json turns = Json::array();
    for (const auto& t : post.history) turns.push_back(Json{{"role", t.role}, {"text", t.text}});
    payload["turns"] = std::move(turns);
  }
  return ask(deps, who, entry, "ui.action.ask", std::move(payload), true);
}

void refusePanel(http::ResponseWriter& w, const pluginreg::PageEntryRow& entry, std::string_view target,
                 std::string_view slot) {
  logging::L().Warnf("plugin view {} \"{}\": refused panel request (target \"{}\", slot \"{}\")", entry.PluginID,
                     entry.Route, target, slot);
  http::PlainError(w, http::StatusText(400), 400);
}

// A job poll's reading, as the body draws it.
struct JobPollBody {
  std::optional<tmpl::Map> job;
  std::optional<pv::ViewChat> chat;
  bool gone = false;
};

// A negative pct means no known progress: -1 gives HasPct false and Pct 0, while 40 gives true and
// 40.
tmpl::Map jobPollView(const std::string& id, int pct, const std::string& key, std::string_view locale) {
  return tmpl::Map{{"ID", tmpl::Value(id)},
                   {"HasPct", tmpl::Value(pct >= 0)},
                   {"Pct", tmpl::Value(static_cast<int64_t>(std::max(pct, 0)))},
                   {"Message", tmpl::Value(key.empty() ? std::string() : l10n::T(locale, key).str())}};
}

void serveView(const Deps& deps, const PluginServices& plugins, http::ResponseWriter& w, http::Request& r,
               const pluginreg::PageEntryRow& entry) {
  std::string locale = l10n::ResolveLocale(w, r);
  const bool htmx = r.header().Get("HX-Request") == "true";
  const bool post = r.method() == "POST";
  const bool job_poll = !post && r.query().Has("_job");
  const bool fragment = render::IsFragmentSwap(w, r);
  // The same address answers with different markup for different targets, so a cache must keep
  // them apart.
  w.header().Add("Vary", "HX-Target");
  // A slot panel's own post, poll or page answers into that panel, under the
  // slot's right; a panel of another slot, or of none, is refused.
  std::string target(r.header().Get("HX-Target"));
  static const std::regex panel_shaped("^plugin-slot-[a-z0-9-]{1,64}$");
  const bool panel_asked = std::regex_match(target, panel_shaped) &&
                           ((htmx && post) || (job_poll && fragment) || (fragment && r.method() == "GET"));
  // The target header comes from the browser, so it is matched against the entry's slot before it
  // decides the right and the limit below.
  if (panel_asked && (entry.Slot.empty() || !pluginSlotPanelOf(entry.Slot, target))) {
    return refusePanel(w, entry, target, "");
  }
  // A GET that names another slot in its query is refused too; one that names none passes.
  if (!entry.Slot.empty() && !post && !job_poll && r.query().Has("slot") && r.query().Get("slot") != entry.Slot) {
    return refusePanel(w, entry, target, r.query().Get("slot"));
  }
  const bool panel = panel_asked;
  // Another page of a slot panel's table.
  const bool panel_page = panel && !post && !job_poll;
  // From here on target is empty, the panel's id or the overlay's, and no other header text
  // reaches the template.
  if (!panel) target.clear();
  // A plug-in button's overlay above the sale screen.
  const bool overlay = fragment && entry.Slot.empty() && r.header().Get("HX-Target") == "plugin-overlay-view";
  if (overlay) target = "plugin-overlay-view";
  Asker who{r.context(), pluginOperator(deps, r)};
  who.agent = agentOperator(r);
  if (panel) who.permission = "ui:slot:" + entry.Slot;
  if (panel_page) {
    who.limit = kSlotAskLimit;
    w.header().Set("Cache-Control", "no-store");
  }
  Json params = viewParams(r);
  if (panel) params["slot"] = entry.Slot;
  pv::Post posted;
  std::vector<PluginUpload> uploads;
  // The post's files go when the answer is sent, unless a job took them.
  struct releaseUploads {
    // Runs at every return below. It refers to uploads, so it must stay declared after it; a job
    // that took the files clears the list, and releasing an empty list does nothing.
    const std::string& plugin;
    std::vector<PluginUpload>& uploads;
    ~releaseUploads() { releasePluginUploads(plugin, uploads); }
  } release_uploads{entry.PluginID, uploads};
  Answer a;
  JobPollBody jb;
  bool busy = false;
  if (job_poll) {
    w.header().Set("Cache-Control", "no-store");
    const std::string id(r.query().Get("_job"));
    auto read = pluginjobs::PluginJobs().poll(id, entry.PluginID, entry.Route, r.method() != "HEAD");
    if (!read.found) {
      jb.gone = true;
    } else if (read.state == pluginjobs::pluginJobState::kRunning) {
      // htmx swaps nothing on 204, so an unchanged reading leaves the screen as it is. A
      // whole-page load has nothing on screen yet and is drawn in full.
      if (read.unchanged && fragment) return w.WriteHeader(204);
      jb.job = jobPollView(id, read.pct, read.key, locale);
      if (read.chat) jb.chat = pv::InterimChat(locale, read.chat->action, read.chat->turns, read.chat->question, false);
    } else if (read.state == pluginjobs::pluginJobState::kFailed) {
      // Goes through the same error path as a failed ask; the interim chat is kept and marked
      // failed, so the conversation stays on screen.
      a.error = Error("job failed (reason logged when it ended)");
      if (read.chat) jb.chat = pv::InterimChat(locale, read.chat->action, read.chat->turns, read.chat->question, true);
    } else {
      // A finished job leaves the same two results as a direct answer, so the redirect and drawing
      // below serve both.
      a.document = std::move(read.doc);
      a.redirect = read.redirect;
    }
  } else if (post) {
    a = postAction(deps, r, who, entry, locale, posted, uploads);
    if (!a.error && !a.job_event.empty()) {
      // The job goes on after this request, so it is given what it needs now: payload, file
      // handles, decoding context and operator.
      auto started = pluginjobs::startPluginJob(r.context(), deps, entry, a.job_event, a.payload.dump(),
                                                uploadHandles(uploads), viewContext(r.context(), deps, entry), {},
                                                pluginjobs::JobOperator(deps, r, false));
      if (started) {
        uploads.clear();  // the job's now
        jb.job = jobPollView(*started, -1, "", locale);
        if (posted.has_history) {
          const auto* q = posted.values.contains("question") ? std::get_if<std::string>(&posted.values["question"]) : nullptr;
          jb.chat = pv::InterimChat(locale, posted.action, posted.history, q ? *q : "", false);
        }
      } else if (Is(started.error(), pluginjobs::ErrPluginJobsBusy)) {
        // Too many jobs is no error here: nothing is logged, the alert says busy under 429, and
        // the files stay with this request and are released.
        busy = true;
        a.status = 429;
      } else {
        a.error = started.error();
      }
    }
  } else {
    a = ask(deps, who, entry, "ui.view.ask", Json{{"view", entry.View}, {"params", params}, {"locale", locale}}, false);
  }
  if (a.error) {
    logging::L().Warnf("plugin view {} \"{}\" ({} {}): {}", entry.PluginID, entry.View, r.method(), entry.Route,
                       *a.error);
  }
  // Comes before drawing, as a redirect needs no view. htmx sends by script, where the browser
  // would follow a 303 by itself and hand back the new page as the fragment; HX-Redirect makes
  // htmx load it as a page. A plain request gets 303, so a post is followed by a GET.
  if (!a.error && !a.redirect.empty()) {
    if (htmx) {
      w.header().Set("HX-Redirect", a.redirect);
      w.WriteHeader(200);
      return;
    }
    return http::Redirect(w, r, a.redirect, 303);
  }
  pv::View view;
  if (a.document) {
    view = pv::Prepare(*a.document, locale);
    // Page views get links to their route, and a panel turning pages gets links back into the same
    // panel. The answer to a panel's post or poll and an overlay get neither.
    if (!panel && !overlay) {
      view.LinkPaging(entry.Route, formValues(r.query()));
    } else if (panel && !post && !job_poll) {
      view.LinkPagingPanel(entry.Route, formValues(r.query()), entry.Slot, target);
    }
    resolveConfirms(plugins, r, view, entry.PluginID, locale);
  }
  const bool failed = a.error.has_value();
  // These are the failures shown as an alert, apart from the view: a failed or busy post and a
  // failed page of a panel. A failed poll or first view is drawn as a body instead.
  const bool alerted = ((failed || busy) && post) || (failed && panel_page);
  // A plain post that failed draws the view again with what was typed.
  if (alerted && !htmx) {
    // Without htmx the browser has left the form, so the view is asked for once more and refilled
    // from posted. If that ask fails as well, the page is drawn without a view.
    Answer again = ask(deps, who, entry, "ui.view.ask",
                       Json{{"view", entry.View}, {"params", viewParams(r)}, {"locale", locale}}, false);
    if (again.document) {
      view = pv::Prepare(*again.document, locale);
      view.Refill(posted.action, posted.raw);
      jb = {};
    }
  }
  std::string title = l10n::T(locale, entry.Label).str();
  bool title_moved = false;
  // A page's own title moves to the shell and is cleared here so that it does not appear twice;
  // panels and overlays keep theirs in the body.
  if (!view.title.empty() && !panel && !overlay) {
    title = view.title;
    view.title.clear();
    title_moved = true;
  }
  if (panel && view.title.empty()) view.title = l10n::T(locale, entry.Label).str();
  const bool nothing = view.components.empty() && !jb.job && !jb.chat;
  // Unavailable stands in for a missing view: a failed post whose form was drawn again has
  // components, so it shows the alert and the form instead. Invalid and JobBusy likewise need an
  // empty body.
  tmpl::Map body{{"Route", tmpl::Value(entry.Route)},
                 {"View", tmpl::Value(view)},
                 {"Target", tmpl::Value(target)},
                 {"Unavailable", tmpl::Value(failed && (nothing || jb.chat.has_value()))},
                 {"Invalid", tmpl::Value(a.invalid && nothing)},
                 {"JobGone", tmpl::Value(jb.gone)},
                 {"JobBusy", tmpl::Value(busy && nothing)}};
  if (jb.job) body["Job"] = tmpl::Value(std::move(*jb.job));
  if (jb.chat) body["Chat"] = tmpl::Value(std::move(*jb.chat));
  // A panel or overlay has its own alert, named after the target as in
  // "plugin-overlay-view-alert"; a page leaves the id empty.
  tmpl::Map alert{{"Failed", tmpl::Value(failed && post)},
                  {"Busy", tmpl::Value(busy && post)},
                  {"PageFailed", tmpl::Value(failed && panel_page)},
                  {"ID", tmpl::Value(panel || overlay ? target + "-alert" : "")}};
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  // Posts by htmx, fragment polls, overlays and panel pages get single blocks of the template;
  // everything else goes through the shell page.
  if ((htmx && post) || (job_poll && fragment) || overlay || panel_page) {
    alert["OOB"] = tmpl::Value(true);
    if (alerted) {
      // The main swap is turned off, so what was typed stays and the out-of-band alert is what is
      // left to change. Headers have to be set before WriteHeader sends them.
      w.header().Set("HX-Reswap", "none");
      w.WriteHeader(a.status);
      render::RenderBlock(std::string(kPage), "pluginview_alert", tmpl::Value(std::move(alert)))(w, r);
      return;
    }
    // The alert goes along with its flags false, since the cases that set one have returned above.
    tmpl::Map data{{"pv", tmpl::Value(std::move(body))}, {"alert", tmpl::Value(alert)}};
    if (title_moved) data["title"] = tmpl::Value(title);
    render::RenderBlock(std::string(kPage), "pluginview_post", tmpl::Value(std::move(data)))(w, r);
    return;
  }
  tmpl::Map data{{"title", tmpl::Value(title)},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"menuItems", menuItemsValue(deps)},
                 {"pv", tmpl::Value(std::move(body))},
                 {"alert", tmpl::Value(std::move(alert))}};
  // A failed poll or whole-page load keeps the default status. The status must be written before
  // the shell page starts the body.
  if (failed && !job_poll && fragment) w.WriteHeader(a.status);
  renderShellPage(w, r, std::string(kPage), tmpl::Value(std::move(data)));
}

void serveFound(const Deps& deps, const PluginServices& plugins, http::ResponseWriter& w, http::Request& r,
                const pluginreg::PageEntryRow& entry) {
  // Set first so that refusals below carry these headers as well.
  w.header().Set("Content-Security-Policy", std::string(kPluginViewCSP));
  w.header().Set("X-Content-Type-Options", "nosniff");
  if (!entry.Slot.empty() && !pluginEntrySlotAllowed(deps, r, entry.Slot)) {
    return render::RenderError(w, r, 403, "common.error.manager_or_admin_required");
  }
  const std::string& m = r.method();
  // An entry without a view, or routed outside /plugin/, takes no posts and is drawn from the
  // plug-in's folder.
  if (entry.View.empty() || !entry.Route.starts_with("/plugin/")) {
    if (m != "GET" && m != "HEAD") {
      w.header().Set("Allow", "GET, HEAD");
      return http::PlainError(w, http::StatusText(405), 405);
    }
    return renderPluginPage(w, r, deps, entry);
  }
  if (m != "GET" && m != "HEAD" && m != "POST") {
    w.header().Set("Allow", "GET, HEAD, POST");
    return http::PlainError(w, http::StatusText(405), 405);
  }
  serveView(deps, plugins, w, r, entry);
}

// Serves the page entry whose route is the path; false when none is.
bool serveEntry(const Deps& deps, const PluginServices& plugins, http::ResponseWriter& w, http::Request& r) {
  std::optional<pluginreg::PageEntryRow> entry;
  // The route must equal the path exactly, and the first match in listing order wins.
  for (auto& e : servedEntries(r.context(), deps)) {
    if (e.Route == r.path()) {
      entry = std::move(e);
      break;
    }
  }
  // False means nothing has been written, leaving the answer to the caller.
  if (!entry) return false;
  serveFound(deps, plugins, w, r, *entry);
  return true;
}

}  // namespace

// Null restores the manager's look-up, so the stored pointer can be called at all times.
void SetOwnKeysLookup(OwnKeysLookup lookup) { g_own_keys.store(lookup ? lookup : managerOwnKeys); }

std::optional<std::set<std::string>> ownLocaleKeys(const Deps& deps, std::string_view plugin) {
  return g_own_keys.load()(deps, plugin);
}

Result<std::string> boundedAskPlugin(const Context& ctx, const Deps& deps, std::string_view plugin,
                                     std::string_view event, const std::string& payload,
                                     std::chrono::milliseconds limit, const agentaction::Operator* op) {
  // The runtime ends a call at its context's deadline, so a late answer never
  // comes back to this request.
  auto [bounded, cancel] = WithTimeout(ctx, limit);
  // Declared here rather than inside the if, so that the scope and its context last through the
  // call.
  std::optional<agentaction::OperatorScope> scope;
  if (op) scope.emplace(bounded, *op);
  auto asked = eventbus::SharedBus(deps.Db).AskPlugin(scope ? scope->ctx() : bounded, std::string(plugin),
                                                      std::string(event), payload);
  // Read before cancel(), which would itself mark bounded as done. It is late only when the limit
  // ran out while the request still lived; an answer arriving just then is dropped.
  const bool late = bounded.Done() && !ctx.Done();
  cancel();
  if (late) return Fail(Error("plugin gave no answer"));
  if (!asked) return Fail(asked.error());
  if (!asked->Answered) return Fail(Error("plugin gave no answer"));
  return asked->Answer;
}

namespace {

std::vector<std::optional<tmpl::Value>> askSlotViews(http::ResponseWriter& w, http::Request& r, const Deps& deps,
                                                     const PluginServices& plugins, std::string_view slot,
                                                     const std::vector<pluginreg::PageEntryRow>& entries,
                                                     bool read_only) {
  // What the asks need from w and r is read here, before the threads start; they work from these
  // copies.
  std::string locale = l10n::ResolveLocale(w, r);
  Json params = viewParams(r);
  params["slot"] = slot;
  Asker who{r.context(), pluginOperator(deps, r), std::nullopt, "ui:slot:" + std::string(slot), kSlotAskLimit};
  who.agent = agentOperator(r);
  std::vector<std::future<Answer>> asks;
  for (const auto& e : entries) {
    // Captures by reference hold because each future from std::async waits for its thread when
    // destroyed, and asks is declared after who, params and locale and so goes first. Asking side
    // by side keeps five slow plug-ins to about two seconds of waiting instead of ten.
    asks.push_back(std::async(std::launch::async, [&deps, &who, &e, &params, &locale] {
      return ask(deps, who, e, "ui.view.ask", Json{{"view", e.View}, {"params", params}, {"locale", locale}}, false);
    }));
  }
  std::vector<std::optional<tmpl::Value>> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    Answer a = asks[i].get();
    const auto& e = entries[i];
    if (a.error) logging::L().Warnf("plugin slot {}: {} \"{}\": {}", slot, e.PluginID, e.View, *a.error);
    if (!a.document) {
      // An empty place keeps out[i] matched with entries[i], so one plug-in without a view does
      // not shift the others.
      out.emplace_back();
      continue;
    }
    std::string panel = pluginSlotEntryPanelID(slot, e);
    pv::View view = pv::Prepare(*a.document, locale);
    view.LinkPagingPanel(e.Route, formValues(r.query()), std::string(slot), panel);
    resolveConfirms(plugins, r, view, e.PluginID, locale);
    out.emplace_back(tmpl::Value(tmpl::Map{{"Route", tmpl::Value(e.Route)},
                                           {"View", tmpl::Value(std::move(view))},
                                           {"Target", tmpl::Value(panel)},
                                           {"ReadOnly", tmpl::Value(read_only)}}));
  }
  return out;
}

}  // namespace

void registerPluginViews(auth::Router& router, const Deps& deps, const PluginServices& plugins) {
  // The hooks and the route keep references to deps or plugins, so both must outlive them.
  SetSlotViewsAsker([&plugins](http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string_view slot,
                               const std::vector<pluginreg::PageEntryRow>& entries,
                               bool read_only) { return askSlotViews(w, r, deps, plugins, slot, entries, read_only); });
  router.Handle(
      "/plugin/",
      [&deps, &plugins](http::ResponseWriter& w, http::Request& r) {
        if (!serveEntry(deps, plugins, w, r)) http::PlainError(w, "404 page not found", 404);
      },
      // A screen left polling a job does not keep its session alive.
      auth::RoutePolicy{.query_poll = auth::QueryPoll{.param = "_job", .value = std::nullopt}});
  SetPluginPageHandoff(
      [&deps, &plugins](http::ResponseWriter& w, http::Request& r) { return serveEntry(deps, plugins, w, r); });
}

}  // namespace cv::pages::pluginscreens
