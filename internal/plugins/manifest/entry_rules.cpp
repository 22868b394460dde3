/*
 * Checks a manifest's entries and settings for names that clash, with each other or with what is
 * already registered, and returns the first broken rule as a message. The payment and page checks
 * work in two stages: a pass over the entries applies the rules that need no database and collects
 * keys, labels or routes, then PluginTendersRepo looks for conflicts with them. If nothing was
 * collected, no query is made. The icon, setting and button checks use no database. The functions
 * share no state, so none relies on another having run.
 */
#include "internal/plugins/manifest/entry_rules.h"

#include <algorithm>
#include <set>
#include <string>

#include "internal/base/text.h"
#include "internal/plugins/manifest/event_names.h"
#include "internal/plugins/manifest/install_refusal.h"
#include "internal/plugins/manifest/wrap.h"
#include "internal/render/icons.h"
#include "internal/pluginreg/tenders_repo.h"
#include "internal/plugins/reserved_routes.h"

namespace cv::plugins::manifest {
namespace {

// The key rules shared by payment and page entries; "" when the key passes.
std::string keyShape(std::string_view kind, std::string_view key) {
  // The order decides which message appears when several rules are broken: " Card" is refused for
  // its whitespace, not its capital. The empty key comes first because it would pass all the later
  // tests.
  if (key.empty()) return fmt::format("{} entry has an empty key", kind);
  if (TrimSpace(key) != key) return fmt::format("{} entry key {} has surrounding whitespace", kind, Quote(key));
  if (key.find(':') != std::string_view::npos) return fmt::format("{} entry key {} must not contain ':'", kind, Quote(key));
  if (ToLowerASCII(key) != key) return fmt::format("{} entry key {} must be lowercase", kind, Quote(key));
  return "";
}

}  // namespace

// Payment entries become tenders, so both key and label must be free. The plugin argument goes to
// the repository along with the collected names. An empty Owner in a conflict stands for a tender
// that no plug-in owns.
Status validatePaymentEntryKeys(const Context& ctx, db::Querier& q, std::string_view plugin,
                                const std::vector<ManifestEntry>& entries) {
  // Filled in step, and only after an entry has passed the rules in the loop, so a later entry is
  // compared with accepted ones only.
  std::vector<std::string> keys, labels;
  for (const auto& e : entries) {
    // Entries of other types are passed over, so a page may use the same key as a payment entry
    // without being refused here.
    if (e.Type != "payment") continue;
    if (auto msg = keyShape("payment", e.Key); !msg.empty()) return Fail(Error(msg));
    // An exact comparison is enough, as keyShape has already refused "Split" for its capital
    // letter.
    if (e.Key == "unknown" || e.Key == "split") {
      return Fail(Errorf("payment entry key {} is reserved for the till's own \"no payment\"/\"mixed payments\" "
                         "tender-type label — pick a different key",
                         Quote(e.Key)));
    }
    if (std::find(keys.begin(), keys.end(), e.Key) != keys.end()) {
      return Fail(Errorf("payment entry key {} is used by more than one entry in this manifest — pick distinct keys",
                         Quote(e.Key)));
    }
    // Trimming serves this test alone; the label is compared and looked up as written.
    if (TrimSpace(e.Label).empty()) return Fail(Errorf("payment entry {} has an empty label", Quote(e.Key)));
    if (std::find(labels.begin(), labels.end(), e.Label) != labels.end()) {
      return Fail(Errorf(
          "payment entry label {} is used by more than one entry in this manifest — pick distinct labels",
          Quote(e.Label)));
    }
    keys.push_back(e.Key);
    labels.push_back(e.Label);
  }
  if (keys.empty()) return Ok();
  pluginreg::PluginTendersRepo tenders;
  auto byKey = tenders.FindPaymentKeyConflicts(ctx, q, plugin, keys);
  // A failed query refuses the manifest and is not taken as "no conflicts". The added text tells
  // which of the two lookups failed.
  if (!byKey) return Fail(wrapf("check payment key conflicts", byKey.error()));
  if (!byKey->empty()) {
    // Only the first conflict is reported, so further ones show up one by one as the manifest is
    // corrected.
    const auto& c = byKey->front();
    // Must be tested before OwnerInstalled, because the two messages further down name the owner
    // and there is none here.
    if (c.Owner.empty()) {
      return Fail(Errorf("payment entry key {} collides with an existing built-in or shop-configured tender — pick a "
                         "plugin-specific key",
                         Quote(c.Key)));
    }
    if (c.OwnerInstalled) {
      return Fail(Errorf("payment entry key {} is already provided by plugin {} — pick a different key", Quote(c.Key),
                         c.Owner));
    }
    // The owner is known but not installed. Its tender row stays because past sales refer to it,
    // so the key isn't free again.
    return Fail(Errorf("payment entry key {} belongs to plugin {}, which is no longer installed — its tender row is "
                       "retained for sales history; reinstall it or pick a different key",
                       Quote(c.Key), c.Owner));
  }
  // Runs only when the keys are free, so a manifest with both kinds of conflict hears about the
  // key first. The conflict's Key holds the label here, and the three cases are told apart as
  // above.
  auto byName = tenders.FindPaymentNameConflicts(ctx, q, plugin, labels);
  if (!byName) return Fail(wrapf("check payment name conflicts", byName.error()));
  if (!byName->empty()) {
    const auto& c = byName->front();
    if (c.Owner.empty()) {
      return Fail(Errorf("payment entry label {} collides with an existing built-in or shop-configured tender's name — "
                         "pick a distinct label",
                         Quote(c.Key)));
    }
    if (c.OwnerInstalled) {
      return Fail(Errorf("payment entry label {} is already used by plugin {} — pick a distinct label", Quote(c.Key),
                         c.Owner));
    }
    return Fail(Errorf("payment entry label {} belongs to plugin {}, which is no longer installed — its tender row is "
                       "retained for sales history; reinstall it or pick a different label",
                       Quote(c.Key), c.Owner));
  }
  return Ok();
}

Status validatePageEntryKeys(const Context& ctx, db::Querier& q, std::string_view plugin,
                             const std::vector<ManifestEntry>& entries) {
  std::vector<std::string> keys;
  for (const auto& e : entries) {
    if (e.Type != "page") continue;
    if (auto msg = keyShape("page", e.Key); !msg.empty()) return Fail(Error(msg));
    // Every plug-in may have its own "docs" page.
    if (e.Key != "docs") keys.push_back(e.Key);
  }
  // Also ends here when "docs" is the only page, since that key is never collected.
  if (keys.empty()) return Ok();
  auto conflicts = pluginreg::PluginTendersRepo{}.FindPageKeyConflicts(ctx, q, plugin, keys);
  if (!conflicts) return Fail(wrapf("check page key conflicts", conflicts.error()));
  if (!conflicts->empty()) {
    return Fail(Errorf("page entry key {} is already provided by plugin {} — pick a different key",
                       Quote(conflicts->front().Key), conflicts->front().Owner));
  }
  return Ok();
}

// Routes are optional, so a page without one is skipped. The reserved prefixes are checked before
// the repository is asked, which means a route such as one under a core namespace is refused even
// if no plug-in has taken it.
Status validatePageEntryRoutes(const Context& ctx, db::Querier& q, std::string_view plugin,
                               const std::vector<ManifestEntry>& entries) {
  std::vector<std::string> routes;
  for (const auto& e : entries) {
    if (e.Type != "page" || e.Route.empty()) continue;
    if (auto prefix = ReservedPageRoutePrefix(e.Route)) {
      return Fail(Errorf("page entry route {} is under the core-reserved prefix {}/ — plugin pages may not shadow core "
                         "namespaces; pick a different route (e.g. under /plugin/)",
                         Quote(e.Route), Quote(*prefix)));
    }
    // Compares the routes as exact strings.
    if (std::find(routes.begin(), routes.end(), e.Route) != routes.end()) {
      return Fail(Errorf("page entry route {} is used by more than one entry in this manifest — pick distinct routes",
                         Quote(e.Route)));
    }
    routes.push_back(e.Route);
  }
  if (routes.empty()) return Ok();
  auto conflicts = pluginreg::PluginTendersRepo{}.FindPageRouteConflicts(ctx, q, plugin, routes);
  if (!conflicts) return Fail(wrapf("check page route conflicts", conflicts.error()));
  if (!conflicts->empty()) {
    return Fail(Errorf("page entry route {} is already provided by plugin {} — pick a different route",
                       Quote(conflicts->front().Route), conflicts->front().Owner));
  }
  return Ok();
}

Status validatePageEntryIcon(const std::vector<ManifestEntry>& entries) {
  // Fetched once for all entries. A page without icon_name never reaches the search, so leaving it
  // out is allowed.
  auto names = render::IconNames();
  for (const auto& e : entries) {
    if (e.Type != "page" || e.IconName.empty()) continue;
    if (std::find(names.begin(), names.end(), e.IconName) == names.end()) {
      return Fail(Errorf("page entry {} declares icon_name {}, which is not in the drawn-icon set (see "
                         "httpx.IconNames())",
                         Quote(e.Key), Quote(e.IconName)));
    }
  }
  return Ok();
}

Status validateSettingKeys(const std::vector<ManifestSetting>& settings) {
  // A setting is identified by key and scope together. An omitted scope counts as "global", so
  // "color" without a scope clashes with "color" in scope "global", but not with "color" in
  // another scope.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& s : settings) {
    std::string scope = s.Scope.empty() ? "global" : s.Scope;
    // The insertion does the check as well: second is false when the pair was already there.
    if (seen.emplace(s.Key, scope).second) continue;
    if (scope == "global") {
      return Fail(Errorf("setting key {} is used by more than one entry in this manifest — pick distinct keys",
                         Quote(s.Key)));
    }
    return Fail(Errorf("setting key {} (scope {}) is used by more than one entry in this manifest — pick distinct keys",
                       Quote(s.Key), Quote(scope)));
  }
  return Ok();
}

// Keeps a button from raising an event outside its plug-in's own names. Buttons that open a view
// are skipped.
Status validateButtonEvents(std::string_view plugin, const std::vector<ManifestEntry>& entries) {
  for (const auto& e : entries) {
    if (e.Type != "button" || !e.OpensView.empty()) continue;
    // The trigger event wins when both are given, and the target action is checked only when the
    // trigger is empty. A button with neither passes, as there is no event name to check.
    const std::string& event = !e.TriggerEvent.empty() ? e.TriggerEvent : e.TargetAction;
    if (event.empty()) continue;
    if (auto st = CheckPluginEventName(plugin, event); !st) {
      // Besides the text, the error carries the kind of refusal, the entry key and the event as
      // separate values, so a caller can use them without taking the message apart.
      return Fail(Errorf("button entry {} raises event {}, {} — a button may only raise an event in the plugin's own "
                         "namespace",
                         Quote(e.Key), Quote(event), st.error().message())
                      .WithDetail(InstallRefusal{InstallRefusal::Kind::kButtonEvent, e.Key, event}));
    }
  }
  return Ok();
}

}  // namespace cv::plugins::manifest
