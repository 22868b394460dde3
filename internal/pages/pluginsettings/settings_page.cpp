/*
 * Serves a plug-in's settings page, saves its form, and answers the dropdown fragment for choices
 * the plug-in supplies itself. Each handler checks the right to manage plug-ins and then loads the
 * same stored rows and manifest. The page and the save share pageModel, which turns that data into
 * template values and, after a refused save, lays the posted text and the errors over it. A save
 * validates the whole form before writing and drops the plug-in's cached options when something
 * changed. The options handler reads that cache first and otherwise asks the plug-in over the
 * event bus, within five seconds.
 */
#include "internal/pages/pluginsettings/settings_page.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/eventbus/bus.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/permission_texts.h"
#include "internal/pages/pluginsettings/settings_options.h"
#include "internal/pages/pluginsettings/settings_save.h"
#include "internal/pages/shell_page.h"
#include "internal/pages/status_writer.h"
#include "internal/pages/till_role.h"
#include "internal/pluginreg/permissions_repo.h"
#include "internal/pluginreg/plugin_repo.h"
#include "internal/plugins/manifest/grants.h"
#include "internal/plugins/manifest/installed.h"
#include "internal/render/render.h"
#include "platform/http/http.h"
#include "platform/template/value.h"

namespace cv::pages::pluginsettings {
namespace {

constexpr std::string_view kPage = "ui/pages/plugin_settings.html";
// Larger than a real index into the manifest's settings, so rows without a declaration sort behind
// the declared ones.
constexpr int kUndeclared = 1 << 30;

// What the handlers work from. manifestFailed tells a manifest that could not be read from one
// that is simply not there; the page is drawn in both cases, while a save is refused in both.
struct Loaded {
  std::vector<pluginreg::PluginSettingRow> rows;
  std::optional<Manifest> manifest;
  bool manifestFailed = false;
};

// The rows the signed-in person edits: global ones, and this till's register
// and this person's own values of the scoped settings.
Result<Loaded> load(http::Request& r, const Deps& deps, std::string_view id) {
  const Context& ctx = r.context();
  Loaded out;
  auto rows = pluginreg::PluginSettingsRepo().ListPluginSettingsFor(
      ctx, *deps.Db, id, {.RegisterID = tillRegisterIDBestEffort(ctx, deps), .UserID = signedInID(r)});
  // Without rows there is nothing to show, so this error ends the request. A manifest that cannot
  // be read is only logged and flagged below.
  if (!rows) return Fail(rows.error());
  out.rows = std::move(*rows);
  // Switched off, the plug-in keeps its settings and what declares them.
  auto m = plugins::manifest::StoredManifest(ctx, *deps.Db, id);
  if (!m) {
    out.manifestFailed = true;
    logging::L().Warnf("plugin settings: could not read manifest for {} ({}) — display falls back to the key-name "
                       "heuristic; writes are refused until this resolves",
                       id, m.error());
  } else {
    out.manifest = std::move(*m);
  }
  return out;
}

// Plug-in texts are message keys of its catalogue layer or plain text.
std::string tr(std::string_view locale, std::string_view keyOrText) {
  // An empty text is returned as it is and not looked up as a message key.
  return keyOrText.empty() ? std::string() : l10n::T(locale, keyOrText).str();
}
tmpl::Value textOf(std::string_view locale, std::string_view keyOrText) { return tmpl::Value(tr(locale, keyOrText)); }

// The inputs of one rendering, not the HTTP request. It borrows what it points to, so the caller
// must keep the data, form, errors and tax codes alive until pageModel returns. form, errors and
// refusedTaxRows are set only when a refused save is drawn again; taxCodes is null when no
// takeaway table is needed.
struct Request {
  const Loaded& data;
  const PostedForm* form = nullptr;
  const std::map<std::string, FieldError, std::less<>>* errors = nullptr;
  std::string locale;
  const std::vector<catalog::TaxCodeView>* taxCodes = nullptr;
  const std::set<std::string, std::less<>>* refusedTaxRows = nullptr;
  std::string pluginID;
};

tmpl::List choiceRowsValue(const std::vector<ChoiceRow>& rows) {
  tmpl::List out;
  for (const auto& o : rows) {
    out.push_back(tmpl::Map{{"Value", tmpl::Value(o.Value)}, {"Label", tmpl::Value(o.Label)},
                            {"Selected", tmpl::Value(o.Selected)}, {"Unknown", tmpl::Value(o.Unknown)},
                            {"Asked", tmpl::Value(o.Asked)}});
  }
  return out;
}

// The active tax codes when a takeaway table may be drawn; none otherwise.
Result<std::optional<std::vector<catalog::TaxCodeView>>> taxCodesFor(const Context& ctx, const Deps& deps,
                                                                    const Loaded& data) {
  // Skips the query for plug-ins without that setting. No value means that no table is needed,
  // whereas an empty list still lets the table be drawn.
  bool needed = std::any_of(data.rows.begin(), data.rows.end(), [](const auto& r) { return r.Key == kTakeawayKey; });
  if (!needed) return std::optional<std::vector<catalog::TaxCodeView>>{};
  auto codes = catalog::CatalogRepo().ListTaxCodes(ctx, *deps.Db);
  if (!codes) return Fail(codes.error());
  return std::optional(std::move(*codes));
}

// Takes the rows built from the stored value and replaces each percentage with the posted one, if
// there is one, so a refused entry comes back as it was typed. The form field's name is
// kTakeawayField followed by the tax code's id.
tmpl::List taxRowsValue(const Request& q, std::vector<TaxOverrideRow> rows) {
  tmpl::List out;
  for (auto& row : rows) {
    if (q.form) {
      if (const std::string* v = firstValue(*q.form, std::string(kTakeawayField) + row.TaxCodeID)) {
        row.OverridePercent = std::string(TrimSpace(*v));
      }
    }
    // refusedTaxRows is null on an ordinary view, which leaves each row without an error.
    row.Error = q.refusedTaxRows && q.refusedTaxRows->contains(row.TaxCodeID);
    out.push_back(tmpl::Map{{"TaxCodeID", tmpl::Value(row.TaxCodeID)}, {"Name", tmpl::Value(row.Name)},
                            {"DineInPercent", tmpl::Value(row.DineInPercent)},
                            {"OverridePercent", tmpl::Value(row.OverridePercent)},
                            {"PlaceholderPercent", tmpl::Value(row.PlaceholderPercent)},
                            {"InvalidStoredPercent", tmpl::Value(row.InvalidStoredPercent)},
                            {"Orphan", tmpl::Value(row.Orphan)}, {"Error", tmpl::Value(row.Error)}});
  }
  return out;
}

// One field per stored row, in declaration order; undeclared keys last.
tmpl::List fieldViews(const Request& q, settingVisibility& vis, const Values& stored,
                      std::vector<std::pair<std::string, bool>>& tabOf) {
  // Null when there is no manifest. Each row then counts as undeclared, and the code below has to
  // test m and d before using them.
  const Manifest* m = q.data.manifest ? &*q.data.manifest : nullptr;
  const auto cur = l10n::ActiveCurrency();
  // Pairs each row with its place in the manifest. If provider and model are declared in that
  // order, the rows model, x, provider get 1, kUndeclared and 0, and are drawn as provider, model,
  // x. The pointers refer into q.data.rows, which must not change meanwhile.
  std::vector<std::pair<int, const pluginreg::PluginSettingRow*>> order;
  for (const auto& row : q.data.rows) {
    int pos = kUndeclared;
    if (m) {
      for (size_t i = 0; i < m->Settings.size(); ++i) {
        if (m->Settings[i].Key == row.Key) {
          pos = static_cast<int>(i);
          break;
        }
      }
    }
    order.emplace_back(pos, &row);
  }
  // The sort has to be stable: rows with equal positions, such as the undeclared ones, keep the
  // order in which they were loaded.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  tmpl::List out;
  for (const auto& [pos, row] : order) {
    const Decl* d = m ? m->SettingDecl(row->Key) : nullptr;
    const std::string type = d ? d->Type : "";
    const bool secret = settingIsSecret(m, row->Key);
    const std::string stored_text = pluginreg::DecodeMapSettingValue(row->ValueJSON);
    const std::string* posted = q.form ? firstValue(*q.form, std::string(kValueField) + row->Key) : nullptr;
    // Stays empty for secrets, texts, choices and undeclared keys, whose decoded text is used as
    // it is. Only the four typed kinds go through readStoredField.
    std::string kind = !secret && (type == "bool" || type == "money" || type == "number" || type == "percent") ? type : "";
    // A secret's text is never put in the model's Value; IsSet below tells only whether one is
    // stored.
    std::string value = secret ? "" : stored_text, error;
    bool checked = false;
    if (!kind.empty()) {
      // Works on the raw JSON and not on stored_text, with the currency's decimals and the locale,
      // to get the text a person would type.
      auto f = readStoredField(kind, row->ValueJSON, cur.Decimals, q.locale);
      value = f.text;
      checked = f.checked;
      if (f.invalid) {
        error = l10n::T(q.locale, "plugins.settings.error.stored_invalid").str();
        // For a bool the unusable stored text is quoted in the message; for the other kinds it is
        // found in Value.
        if (kind == "bool") error += " (" + f.text + ")";
      }
    }
    // Posted input wins over the stored value so that a refused form keeps what was entered.
    // Secrets are left out, so a typed secret is not sent back in the page.
    if (q.form && !secret) {
      if (kind == "bool") {
        // A browser sends nothing for an unticked box. present tells that case from a field that
        // was not in the form, for which the stored state stays.
        auto b = submittedBool(*q.form, row->Key);
        if (b.present) checked = b.value;
      } else if (posted) {
        value = std::string(TrimSpace(*posted));
      }
    }
    if (q.errors) {
      // An error from validation replaces the one about the stored value, since it concerns what
      // was just posted.
      if (auto it = q.errors->find(row->Key); it != q.errors->end()) error = fieldErrorText(it->second, q.locale);
    }
    tmpl::List options;
    // Drawn with an empty list of offers, so opening the page does not wait for the plug-in;
    // settingsOptions adds the offers later. d cannot be null here because type is taken from it.
    if (type == "choice" && !secret) options = choiceRowsValue(mergeChoiceOptions(*d, value, {}, q.locale));
    std::optional<std::vector<TaxOverrideRow>> taxRows;
    // Built from the stored text only; taxRowsValue lays the typed percentages over it.
    if (row->Key == kTakeawayKey && q.taxCodes) taxRows = buildTaxOverrideRows(stored_text, *q.taxCodes, q.locale);
    // The length limit applies to text settings, with an empty type counting as text, and is 0 for
    // anything else. AskMsg starts blank because nothing has been asked yet.
    tmpl::Map v{{"Key", tmpl::Value(row->Key)},
                {"Label", d && !d->Label.empty() ? textOf(q.locale, d->Label) : tmpl::Value(row->Key)},
                {"Help", textOf(q.locale, d ? d->Help : "")},
                {"Placeholder", textOf(q.locale, d ? d->Placeholder : "")},
                {"Value", tmpl::Value(value)},
                {"Secret", tmpl::Value(secret)},
                {"IsSet", tmpl::Value(secret && !TrimSpace(stored_text).empty())},
                {"Unreadable", tmpl::Value(row->Unreadable)},
                {"PerTill", tmpl::Value(row->Scope == pluginreg::kScopeRegister)},
                {"Kind", tmpl::Value(kind)},
                {"Checked", tmpl::Value(checked)},
                {"Required", tmpl::Value(d && d->Required)},
                {"MaxLen", tmpl::Value(d && (type.empty() || type == "text") ? d->MaxLen : 0)},
                {"Currency", tmpl::Value(kind == "money" ? cur.Code : "")},
                {"Choice", tmpl::Value(type == "choice" && !secret)},
                {"Options", tmpl::Value(std::move(options))},
                {"Ask", tmpl::Value(type == "choice" && !secret && d->OptionsAsk)},
                {"AskOn", tmpl::Value(d && d->OptionsAsk ? askOnKeys(*d) : "")},
                {"PluginID", tmpl::Value(q.pluginID)},
                {"AskMsg", tmpl::Value(std::string())},
                {"Notice", tmpl::Value(settingNoticeText(q.locale, settingNoticeKey(q.pluginID, row->Key, stored_text)))},
                {"Invalid", tmpl::Value(!error.empty())},
                {"Error", tmpl::Value(error)},
                {"Hidden", tmpl::Value(vis.fieldHidden(row->Key))}};
    // The table takes over from the plain field, so Secret is switched off here whatever
    // settingIsSecret answered for the key.
    if (taxRows) {
      v["Typed"] = tmpl::Value(true);
      v["Secret"] = tmpl::Value(false);
      v["TaxRows"] = tmpl::Value(taxRowsValue(q, std::move(*taxRows)));
    }
    if (d && d->ShowWhen) {
      // The accepted values become one comma-separated string: "a" and "b" give "a,b", and a
      // missing list gives an empty one.
      std::string in;
      for (const auto& s : d->ShowWhen->In.value_or(std::vector<std::string>{})) in += (in.empty() ? "" : ",") + s;
      v["ShowKey"] = tmpl::Value(d->ShowWhen->Key);
      v["ShowIn"] = tmpl::Value(in);
      // A controller that may be hidden itself steers by its stored value.
      const Decl* c = m->SettingDecl(d->ShowWhen->Key);
      // A controller can be hidden by its own show_when or by that of the tab it sits on. One that
      // is not declared counts as not hideable.
      bool hideable = c && (c->ShowWhen || (!c->Tab.empty() && std::any_of(m->SettingsTabs.begin(), m->SettingsTabs.end(),
                                                                       [&](const auto& t) { return t.ID == c->Tab && t.ShowWhen; })));
      if (hideable) {
        auto it = stored.find(d->ShowWhen->Key);
        // The separate flag is needed because an empty ShowStored is also a valid stored value, or
        // means that none is stored.
        v["HasShowStored"] = tmpl::Value(true);
        v["ShowStored"] = tmpl::Value(it == stored.end() ? std::string() : it->second);
      }
    }
    // Entry i of tabOf must describe entry i of out, as groupTabs pairs them by index. Both lists
    // therefore grow exactly once per row.
    tabOf.emplace_back(d ? d->Tab : "", !error.empty());
    out.push_back(tmpl::Value(std::move(v)));
  }
  return out;
}

// Sorts the finished field views into the manifest's tabs and picks the one to open. It returns an
// empty list when the manifest declares no tabs. It relies on tabOf being as long as views and in
// the same order.
tmpl::List groupTabs(const Request& q, settingVisibility& vis, const tmpl::List& views,
                     const std::vector<std::pair<std::string, bool>>& tabOf) {
  const Manifest* m = q.data.manifest ? &*q.data.manifest : nullptr;
  if (!m || m->SettingsTabs.empty()) return {};
  struct Tab {
    std::string id, label, help;
    const plugins::manifest::ManifestSettingsTab* decl = nullptr;
    tmpl::List settings;
    int errors = 0;
    bool hidden = false;
  };
  std::vector<Tab> tabs;
  // Has to stay the first element: the search below starts after it, and tabs.front() is where
  // fields without a tab, or with an undeclared one, end up.
  tabs.push_back({"_general", l10n::T(q.locale, "plugins.settings.tab.general").str(), ""});
  for (const auto& t : m->SettingsTabs) {
    tabs.push_back({t.ID, tr(q.locale, t.Label), tr(q.locale, t.Help), &t});
    tabs.back().hidden = vis.tabHidden(t.ID);
  }
  for (size_t i = 0; i < views.size(); ++i) {
    auto it = std::find_if(tabs.begin() + 1, tabs.end(), [&](const Tab& t) { return t.id == tabOf[i].first; });
    Tab& t = it == tabs.end() ? tabs.front() : *it;
    t.settings.push_back(views[i]);
    // Errors on a hidden tab are not counted, which also keeps such a tab from being opened
    // because of them.
    if (tabOf[i].second && !t.hidden) ++t.errors;
  }
  tmpl::List out;
  // Gives the id of the first tab that has fields and meets the condition, or an empty string when
  // none does.
  auto firstWith = [&](auto pred) {
    for (const auto& t : tabs) {
      if (!t.settings.empty() && pred(t)) return t.id;
    }
    return std::string();
  };
  // The first tab with errors opens, otherwise the first visible one. With a clean general tab and
  // two errors on the next, the next one opens. If every tab with fields is hidden, none is
  // active.
  std::string activeID = firstWith([](const Tab& t) { return t.errors > 0; });
  if (activeID.empty()) activeID = firstWith([](const Tab& t) { return !t.hidden; });
  // Moves the fields out of the tabs, so activeID must be settled before this loop: firstWith
  // passes over tabs whose list is empty.
  for (auto& t : tabs) {
    // Tabs without fields are left out, the general one included.
    if (t.settings.empty()) continue;
    tmpl::Map v{{"ID", tmpl::Value(t.id)},         {"Label", tmpl::Value(t.label)},
                {"Help", tmpl::Value(t.help)},     {"Hidden", tmpl::Value(t.hidden)},
                {"Active", tmpl::Value(t.id == activeID)}, {"ErrorCount", tmpl::Value(int64_t(t.errors))},
                {"Settings", tmpl::Value(std::move(t.settings))}};
    if (t.errors > 0) v["ErrorLabel"] = tmpl::Value(l10n::Tf(q.locale, "plugins.settings.tab.errors", int64_t(t.errors)));
    if (t.decl && t.decl->ShowWhen) {
      std::string in;
      for (const auto& s : t.decl->ShowWhen->In.value_or(std::vector<std::string>{})) in += (in.empty() ? "" : ",") + s;
      v["ShowKey"] = tmpl::Value(t.decl->ShowWhen->Key);
      v["ShowIn"] = tmpl::Value(in);
    }
    out.push_back(tmpl::Value(std::move(v)));
  }
  return out;
}

// Lists the plug-in's permissions for display. If they cannot be read, the page is still drawn,
// with none listed and a warning in the log.
tmpl::List permissionViews(const Context& ctx, const Deps& deps, std::string_view id, std::string_view locale) {
  tmpl::List out;
  auto perms = pluginreg::PluginPermissionsRepo().ListPermissions(ctx, *deps.Db, id);
  if (!perms) {
    logging::L().Warnf("plugin settings: could not list permissions for {} ({}) — rendering with none", id,
                       perms.error());
    return out;
  }
  for (const auto& p : *perms) {
    tmpl::Map v{{"Name", tmpl::Value(p.Permission)}, {"Granted", tmpl::Value(p.Granted)},
                {"Desc", tmpl::Value(permissionDescription(locale, p.Permission))}};
    // A permission bound to settings also shows the keys it depends on and the target they
    // currently give. One that does not parse as such is listed plainly, and a target that cannot
    // be worked out is left blank.
    if (auto bound = plugins::manifest::ParseSettingBoundPermission(p.Permission); bound && bound->IsSettingBound) {
      std::string keys;
      for (const auto& k : bound->Keys) keys += (keys.empty() ? "" : ", ") + k;
      v["SettingKeys"] = tmpl::Value(keys);
      v["Target"] = tmpl::Value(plugins::manifest::SettingBoundTarget(ctx, *deps.Db, id, p.Permission).value_or(""));
    }
    out.push_back(tmpl::Value(std::move(v)));
  }
  return out;
}

// The name the plug-in goes by (installed, or last known once it is gone);
// its id when none is known.
std::string pluginLabel(const Context& ctx, const Deps& deps, std::string_view id) {
  auto name = pluginreg::PluginRepo().PluginName(ctx, *deps.Db, id);
  // A failed lookup is treated like a missing or blank name, so the caller always has something to
  // show.
  if (!name || !name->found || TrimSpace(name->value).empty()) return std::string(id);
  return name->value;
}

// Builds the model shared by the page and the form fragment. q is taken by value so that the
// plug-in's id can be filled in here. The callers add what only they know, such as Permissions,
// Saved or Refused.
tmpl::Map pageModel(http::Request& r, const Deps& deps, std::string_view id, Request q) {
  q.pluginID = std::string(id);
  const Manifest* m = q.data.manifest ? &*q.data.manifest : nullptr;
  Values stored = storedControlValues(q.data.rows);
  // q.form is null on an ordinary view. After a refused save the posted form takes part, so
  // visibility is worked out from what was entered and not from the stored values alone.
  Values control = controlValues(m, q.form, stored);
  settingVisibility vis(m, stored, control);
  std::vector<std::pair<std::string, bool>> tabOf;
  // fieldViews also fills tabOf, which groupTabs reads, so the order of these two calls is fixed.
  tmpl::List views = fieldViews(q, vis, stored, tabOf);
  // Copies the field views into the tabs and must therefore run before views is moved into the
  // model below.
  tmpl::List tabs = groupTabs(q, vis, views, tabOf);
  return tmpl::Map{{"title", tmpl::Value(l10n::T(q.locale, "page.title.plugin_settings").str())},
                   {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                   {"menuItems", menuItemsValue(deps)},
                   {"PluginID", tmpl::Value(std::string(id))},
                   {"PluginName", tmpl::Value(pluginLabel(r.context(), deps, id))},
                   {"Settings", tmpl::Value(std::move(views))},
                   {"Tabs", tmpl::Value(std::move(tabs))}};
}

// The plug-in is installed (active or not); false when the answer was written.
bool installed(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string_view id, bool page) {
  auto v = pluginreg::PluginRepo().GetInstalledPluginVersion(r.context(), *deps.Db, id);
  if (!v) {
    // A page view gets a full error page, a form post a localized error. Either way the answer is
    // complete and the caller must only return.
    if (page) render::RenderError(w, r, 500, "plugins.error.server", v.error());
    if (!page) LogAndLocalizedError(w, r, 500, "plugins.error.server", "plugin_settings", v.error());
    return false;
  }
  if (v->found) return true;
  // A page view goes back to the plug-in list, while a form post gets a 404 that names the
  // plug-in. The name is enclosed in U+2068 and U+2069, the Unicode direction isolates, so that a
  // right-to-left name does not reorder the sentence around it.
  if (page) {
    http::Redirect(w, r, "/plugins", 303);
  } else {
    // Uninstalled while its page was open: the page it came from is gone.
    http::PlainError(w,
                     l10n::TM(l10n::ResolveLocale(w, r), "plugins.settings.error.uninstalled",
                              {{"plugin", "\u2068" + pluginLabel(r.context(), deps, id) + "\u2069"}}),
                     404);
  }
  return false;
}

// Someone without the right is sent to the plug-in list instead of being shown an error. The
// permissions are added after pageModel because the form fragment does without them.
void settingsPage(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!canPerform(deps, r, "plugin_management")) return http::Redirect(w, r, "/plugins", 303);
  std::string id(r.PathValue("id"));
  if (!installed(w, r, deps, id, true)) return;
  auto data = load(r, deps, id);
  if (!data) return render::RenderError(w, r, 500, "plugins.error.server", data.error());
  auto codes = taxCodesFor(r.context(), deps, *data);
  if (!codes) return render::RenderError(w, r, 500, "plugins.error.server", codes.error());
  tmpl::Map model = pageModel(r, deps, id,
                              Request{.data = *data, .locale = l10n::RequestLocale(r), .taxCodes = codes->has_value() ? &**codes : nullptr});
  model["Permissions"] = tmpl::Value(permissionViews(r.context(), deps, id, l10n::RequestLocale(r)));
  auto active = pluginreg::PluginRepo().PluginActive(r.context(), *deps.Db, id);
  // If the state cannot be read, the plug-in is not shown as switched off.
  model["SwitchedOff"] = tmpl::Value(active && !*active);
  renderShellPage(w, r, std::string(kPage), tmpl::Value(std::move(model)));
}

// Checks origin and rights first, then that the plug-in is installed, and only then parses the
// form. repo is passed in because it carries the change hook set in registerPluginSettings.
void saveSettings(http::ResponseWriter& w, http::Request& r, const Deps& deps, pluginreg::PluginSettingsRepo& repo) {
  // An endpoint setting is where the plug-in's network grant points: a
  // forged save would redirect its traffic.
  if (!sameOriginRequest(r)) return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
  if (!canPerform(deps, r, "plugin_management")) {
    return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
  }
  const Context& ctx = r.context();
  std::string id(r.PathValue("id"));
  if (!installed(w, r, deps, id, false)) return;
  if (auto st = r.ParseForm(); !st) return LogAndLocalizedError(w, r, 400, "plugins.error.server", "plugin_settings", st.error());
  auto data = load(r, deps, id);
  if (!data) return LogAndLocalizedError(w, r, 500, "plugins.error.server", "plugin_settings", data.error());
  // Without declarations the posted values cannot be checked against their types and rules, so
  // nothing is written.
  if (!data->manifest || data->manifestFailed) {
    return LogAndLocalizedError(w, r, 500, "plugins.settings.error.no_manifest", "plugin_settings",
                                Errorf("plugin {}: manifest could not be resolved, refusing to save settings", id));
  }
  const std::string locale = l10n::RequestLocale(r);
  const PostedForm& form = r.post_form().map();
  auto codes = taxCodesFor(ctx, deps, *data);
  if (!codes) return LogAndLocalizedError(w, r, 500, "plugins.error.server", "plugin_settings", codes.error());
  const auto* taxCodes = codes->has_value() ? &**codes : nullptr;
  // Checks the form against the rows and declarations and collects errors and writes together. A
  // single error holds back the whole form, so a save is never applied in part because of a
  // refused field.
  auto check = validatePluginSettings(form, data->rows, &*data->manifest, l10n::ActiveCurrency().Decimals, locale, taxCodes);
  const bool fragment = render::IsFragmentSwap(w, r);
  if (!check.errors.empty()) {
    tmpl::Map model = pageModel(r, deps, id,
                                Request{.data = *data, .form = &form, .errors = &check.errors, .locale = locale,
                                        .taxCodes = taxCodes, .refusedTaxRows = &check.refusedTaxRows});
    model["Refused"] = tmpl::Value(true);
    // Both ways of drawing the refused form go through this writer, so each is sent with status
    // 422.
    statusWriter sw(w, 422);
    if (fragment) {
      // A header has to go out before the body, and model is moved away in the next statement.
      render::writePageTitleHeader(sw, tmpl::Value(model));
      return render::RenderBlock(std::string(kPage), "plugin_settings_form", tmpl::Value(std::move(model)))(sw, r);
    }
    model["Permissions"] = tmpl::Value(permissionViews(ctx, deps, id, locale));
    return renderShellPage(sw, r, std::string(kPage), tmpl::Value(std::move(model)));
  }
  // Returns the keys whose value really changed, which may be none when the form repeats what is
  // stored.
  auto changed = repo.SavePluginSettingsBatch(ctx, *deps.Db, id, check.writes);
  if (!changed) return LogAndLocalizedError(w, r, 500, "plugins.error.server", "plugin_settings", changed.error());
  // Offers made for the old settings must not be reused. Dropping them also moves the generation,
  // so an ask still under way cannot put its answer back.
  if (!changed->empty()) sharedOptionsCache().dropPlugin(id);
  // data was loaded before the save, so row.ValueJSON is still the old value and it->second the
  // new one. Reloading above this loop would lose the difference.
  for (const auto& row : data->rows) {
    if (auto it = check.takeaway.find(row.Key); it != check.takeaway.end()) emitTaxOverrideProvenance(row.ValueJSON, it->second);
  }
  // Records the number of changes and their keys, not the values, which may be secrets.
  nlohmann::json audit = {{"changed", changed->size()}, {"keys", *changed}};
  if (auto st = pluginreg::PluginRepo().InsertAuditBy(ctx, *deps.Db, "plugin_settings_saved", id, signedInID(r), audit,
                                                      clock::Now());
      !st) {
    // The settings are already stored at this point, so a failed audit entry is logged and the
    // save is still reported as done.
    logging::L().Errorf("[plugin_settings] audit of {}: {}", id, st.error());
  }
  // Status 303 makes the browser fetch the page with GET, so reloading it does not post the form
  // again.
  if (!fragment) return http::Redirect(w, r, "/plugins/" + http::PathEscape(id) + "/settings", 303);
  // The rows in data date from before the save; the fragment has to show what is stored now, and
  // so no form is passed along.
  auto again = load(r, deps, id);
  if (!again) return LogAndLocalizedError(w, r, 500, "plugins.error.server", "plugin_settings", again.error());
  tmpl::Map model = pageModel(r, deps, id, Request{.data = *again, .locale = locale, .taxCodes = taxCodes});
  model["Saved"] = tmpl::Value(true);
  model["Changed"] = tmpl::Value(static_cast<int64_t>(changed->size()));
  render::writePageTitleHeader(w, tmpl::Value(model));
  render::RenderBlock(std::string(kPage), "plugin_settings_form", tmpl::Value(std::move(model)))(w, r);
}

// The choices a plug-in offers for one of its asked choices, as the dropdown's
// fragment; a failed or refused ask still answers the declared options.
void settingsOptions(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  constexpr std::string_view kArea = "plugin_settings_options";
  if (!canPerform(deps, r, "plugin_management") || !sameOriginRequest(r)) {
    return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
  }
  const Context& ctx = r.context();
  std::string id(r.PathValue("id")), key(r.PathValue("key"));
  auto version = pluginreg::PluginRepo().GetInstalledPluginVersion(ctx, *deps.Db, id);
  if (!version) return LogAndLocalizedError(w, r, 500, "plugins.error.server", kArea, version.error());
  if (!version->found) return LocalizedError(w, r, 404, "plugins.install.error.not_found");
  auto data = load(r, deps, id);
  if (!data) return LogAndLocalizedError(w, r, 500, "plugins.error.server", kArea, data.error());
  if (data->manifestFailed) {
    return LogAndLocalizedError(w, r, 500, "plugins.error.server", kArea,
                                Errorf("plugin {}: manifest could not be resolved", id));
  }
  // Only a declared choice with options_ask gets past this point, so a request for another key
  // never reaches the plug-in.
  const Decl* d = data->manifest ? data->manifest->SettingDecl(key) : nullptr;
  if (!d || d->Type != "choice" || !d->OptionsAsk) return LocalizedError(w, r, 404, "plugins.install.error.not_found");
  // The limit must be set before the body is read. A form that fails to parse, for whatever
  // reason, is answered with 413.
  r.LimitBody(65536);
  if (auto st = r.ParseForm(); !st) return LocalizedError(w, r, 413, "plugins.error.server");
  std::string scope(r.query().Get("scope"));
  if (scope.empty()) scope = std::string(pluginreg::kScopeGlobal);
  // Takes the first row with the key and lets a later one replace it if its scope matches. With a
  // global and then a register row, scope=register picks the second; a scope that matches neither
  // leaves the first.
  const pluginreg::PluginSettingRow* row = nullptr;
  for (const auto& candidate : data->rows) {
    if (candidate.Key != key) continue;
    if (!row || candidate.Scope == scope) row = &candidate;
  }
  if (!row) return LocalizedError(w, r, 404, "plugins.install.error.not_found");
  const std::string locale = l10n::RequestLocale(r);
  const PostedForm& form = r.post_form().map();
  // The same values go into the cache key and the payload, so a cached answer belongs to exactly
  // what would be sent now.
  Values values = settingsAskValues(*data->manifest, form, storedControlValues(data->rows),
                                    l10n::ActiveCurrency().Decimals, locale);
  // Ask, unless the same version was asked the same within the cache's life.
  auto& cache = sharedOptionsCache();
  const std::string cacheKey = settingsOptionsCacheKey(version->value, key, values);
  bool failed = false;
  std::vector<AskedOption> asked;
  if (auto hit = cache.get(id, cacheKey)) {
    asked = std::move(*hit);
  } else {
    nlohmann::json payload = {{"key", key}, {"values", values}};
    // Read before the ask. Read afterwards, it would already include a save made meanwhile, and an
    // answer to the old settings would be cached as current.
    uint64_t gen = cache.generation(id);
    auto [bounded, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
    // The replace handler substitutes invalid UTF-8 in the values; by default dump would throw on
    // it.
    auto answer = eventbus::SharedBus(deps.Db).AskPlugin(bounded, id, "ui.settings.options.ask",
                                                        payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    // True only when the five seconds ran out, not when the request itself ended. It must be read
    // before cancel(), after which a timeout could no longer be told from a finished ask.
    const bool late = bounded.Done() && !ctx.Done();
    cancel();
    // A late ask counts as failed even if an answer is there after all. The log text tests late
    // first because answer may then hold no error.
    if (late || !answer) {
      failed = true;
      logging::L().Infof("plugin settings: options ask to {} for {} failed: {}", id, Quote(key),
                         late ? std::string("no answer within 5s") : answer.error().message());
    } else if (answer->Answered) {
      // If the plug-in gave no answer, this branch is passed over: asked stays empty and failed
      // stays false, so no failure is shown.
      auto decoded = decodeSettingsOptionsAnswer(answer->Answer);
      if (!decoded) {
        failed = true;
        logging::L().Infof("plugin settings: options answer from {} for {} rejected: {}", id, Quote(key), decoded.error());
      } else {
        asked = std::move(*decoded);
        // Neither an empty list nor a failure is cached, so the next request asks the plug-in
        // again.
        if (!asked.empty()) cache.putIfGeneration(id, gen, cacheKey, asked);
      }
    }
  }
  std::string current = pluginreg::DecodeMapSettingValue(row->ValueJSON);
  if (const std::string* posted = firstValue(form, std::string(kValueField) + key)) {
    std::string typed(TrimSpace(*posted));
    // A posted value replaces the stored one only if it is allowed as an asked choice, or is the
    // stored one itself. Anything else is ignored, and the dropdown keeps the stored value
    // selected.
    if (plugins::manifest::AskedChoiceValueOK(typed) || typed == TrimSpace(current)) current = typed;
  }
  std::string msg = askedOptionsMessage(*d, current, asked, failed);
  // The message and the rows are built from the same current and asked, so they agree. Invalid
  // merely hands back the mark the form sent in ps_ask_invalid, since this handler does not
  // validate the field.
  tmpl::Map view{{"Key", tmpl::Value(key)},
                 {"PluginID", tmpl::Value(id)},
                 {"Label", d->Label.empty() ? tmpl::Value(key) : textOf(locale, d->Label)},
                 {"PerTill", tmpl::Value(row->Scope == pluginreg::kScopeRegister)},
                 {"Options", tmpl::Value(choiceRowsValue(mergeChoiceOptions(*d, current, asked, locale)))},
                 {"AskOn", tmpl::Value(askOnKeys(*d))},
                 {"AskFailed", tmpl::Value(failed)},
                 {"AskMsg", tmpl::Value(msg)},
                 {"Invalid", tmpl::Value(firstValue(form, "ps_ask_invalid") && *firstValue(form, "ps_ask_invalid") == "1")}};
  render::RenderBlock(std::string(kPage), "plugin_settings_ask_fragment", tmpl::Value(std::move(view)))(w, r);
}

}  // namespace

// Sets up the three routes. The handlers keep deps by reference, so it must outlive the router.
// kSignedInRoute asks only for a signed-in person; the right to manage plug-ins is checked inside
// each handler.
void registerPluginSettings(auth::Router& router, const Deps& deps) {
  // A save that changed something starts a new bus generation, so answers
  // cached per generation are asked afresh.
  auto repo = std::make_shared<pluginreg::PluginSettingsRepo>();
  // The hook is set on this one repo, so the save route has to use it and not a temporary like the
  // one in load. The route's lambda shares ownership and keeps it alive.
  repo->OnSettingsChanged([] { eventbus::SharedBus().BumpGeneration(); });
  router.Handle("GET /plugins/{id}/settings", [&deps](http::ResponseWriter& w, http::Request& r) { settingsPage(w, r, deps); },
                auth::kSignedInRoute);
  router.Handle("POST /api/plugins/{id}/settings/{key}/options",
                [&deps](http::ResponseWriter& w, http::Request& r) { settingsOptions(w, r, deps); }, auth::kSignedInRoute);
  router.Handle("POST /api/plugins/{id}/settings",
                [&deps, repo](http::ResponseWriter& w, http::Request& r) { saveSettings(w, r, deps, *repo); },
                auth::kSignedInRoute);
}

}  // namespace cv::pages::pluginsettings
