#include "internal/render/rail.h"

#include <atomic>
#include <map>

#include "internal/l10n/translate.h"

namespace cv::render {

namespace {

struct RailHooks {
  std::atomic<std::shared_ptr<const RailAmendmentsProvider>> amendments;
  std::atomic<std::shared_ptr<const RailVisibilityRule>> visibility;
  std::atomic<std::shared_ptr<const RailServedRule>> served;
  // The core rail without amendments, less the links the served rule refuses.
  std::atomic<std::shared_ptr<const std::vector<RailEntry>>> default_rail;
};

RailHooks& railHooks() {
  static auto* h = new RailHooks();
  return *h;
}

struct TestIDRow {
  std::string_view key, test_id;
  bool rail_only;
};
constexpr TestIDRow kTestIDs[] = {
    {"/", "nav-till", false},
    {"/menu", "nav-menu", false},
    {"/inventory", "kiosk-inventory-link", true},
    {"/orders", "nav-orders", true},
};

std::vector<RailEntry> servedOnly(std::vector<RailEntry> entries, const RailServedRule* served) {
  if (served && *served) std::erase_if(entries, [served](const RailEntry& e) { return !(*served)(e.Href); });
  return entries;
}

RailList DefaultRail() {
  auto& hooks = railHooks();
  if (auto rail = hooks.default_rail.load()) return rail;
  // Before a served rule is installed: the whole core rail, built once.
  std::shared_ptr<const std::vector<RailEntry>> none;
  hooks.default_rail.compare_exchange_strong(
      none, std::make_shared<const std::vector<RailEntry>>(buildRailView(uislot::CoreRail(), "")));
  return hooks.default_rail.load();
}

}  // namespace

void InitRailAmendments(RailAmendmentsProvider provider) {
  railHooks().amendments.store(provider ? std::make_shared<const RailAmendmentsProvider>(std::move(provider)) : nullptr);
}

void InitRailVisibility(RailVisibilityRule rule) {
  railHooks().visibility.store(rule ? std::make_shared<const RailVisibilityRule>(std::move(rule)) : nullptr);
}

void InitRailServed(RailServedRule rule) {
  auto served = rule ? std::make_shared<const RailServedRule>(std::move(rule)) : nullptr;
  railHooks().served.store(served);
  railHooks().default_rail.store(
      std::make_shared<const std::vector<RailEntry>>(servedOnly(buildRailView(uislot::CoreRail(), ""), served.get())));
}

bool routeServed(std::string_view href) {
  auto served = railHooks().served.load();
  return served && *served && (*served)(href);
}

std::shared_ptr<const std::vector<uislot::Amendment>> railAmendments() {
  auto p = railHooks().amendments.load();
  return p && *p ? (*p)() : nullptr;
}

VisibilityPredicate requestVisibility(const http::Request* r) {
  auto rule = railHooks().visibility.load();
  if (!rule || !*rule) return nullptr;
  if (!r) return std::make_shared<std::function<bool(std::string_view)>>([](std::string_view) { return false; });
  auto memo = std::make_shared<std::map<std::string, bool, std::less<>>>();
  return std::make_shared<std::function<bool(std::string_view)>>([rule, r, memo](std::string_view key) {
    if (key.empty()) return true;
    if (auto it = memo->find(key); it != memo->end()) return it->second;
    bool ok = (*rule)(*r, key);
    memo->emplace(std::string(key), ok);
    return ok;
  });
}

bool allowedFunc(const VisibilityPredicate& visible, std::string_view key) { return !visible || (*visible)(key); }

std::string railLabel(const uislot::Entry& entry, std::string_view locale) {
  if (!entry.LabelFallback.empty() && l10n::T(locale, entry.LabelKey) == entry.LabelKey) return entry.LabelFallback;
  return entry.LabelKey;
}

std::vector<RailEntry> buildRailView(const std::vector<uislot::Entry>& entries, std::string_view locale) {
  std::vector<RailEntry> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    RailEntry r{.Key = e.Key, .Href = e.Href, .LabelKey = railLabel(e, locale), .Icon = e.Icon, .VisibleIf = e.VisibleIf};
    for (const auto& row : kTestIDs) {
      if (row.key == e.Key) {
        r.TestID = row.test_id;
        r.RailOnly = row.rail_only;
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

RailList filterRailVisible(const RailList& entries, const VisibilityPredicate& visible) {
  if (!visible || !entries) return entries;
  std::vector<RailEntry> kept;
  bool dropped = false;
  for (const auto& e : *entries) {
    if (!e.VisibleIf.empty() && !(*visible)(e.VisibleIf)) {
      dropped = true;
      continue;
    }
    kept.push_back(e);
  }
  if (!dropped) return entries;
  return std::make_shared<const std::vector<RailEntry>>(std::move(kept));
}

RailList railEntriesFor(std::string_view locale, const VisibilityPredicate& visible) {
  auto amendments = railAmendments();
  if (!amendments || amendments->empty()) return filterRailVisible(DefaultRail(), visible);
  auto resolved = uislot::Resolve(uislot::CoreRail(), *amendments);
  return filterRailVisible(std::make_shared<const std::vector<RailEntry>>(
                               servedOnly(buildRailView(resolved, locale), railHooks().served.load().get())),
                           visible);
}

}  // namespace cv::render
