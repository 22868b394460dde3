/*
 * Turns the core slot entries into the links a page shows: buildRailView copies the entries and
 * attaches their test attributes, servedOnly drops targets the page rules refuse, and
 * filterRailVisible drops what the request may not see. Without amendments the result of the first
 * two steps is kept behind one atomic pointer and shared between renders; with amendments it is
 * built again per call. Visibility comes last and writes to a new list, so the shared one never
 * changes.
 */
#include "internal/render/rail.h"

#include <atomic>
#include <map>

#include "internal/l10n/translate.h"
#include "internal/render/page_rules.h"

namespace cv::render {

namespace {

// The core rail without amendments, less the links the page rules refuse;
// a cache of the rules, not a hook.
std::atomic<std::shared_ptr<const std::vector<RailEntry>>>& defaultRail() {
  // Never freed, so a thread still rendering at exit cannot find it destroyed.
  static auto* r = new std::atomic<std::shared_ptr<const std::vector<RailEntry>>>();
  return *r;
}

struct TestIDRow {
  std::string_view key, test_id;
  bool rail_only;
};
// Matched on the entry's Key, not its Href or position; an entry with no row keeps an empty TestID
// and RailOnly false.
constexpr TestIDRow kTestIDs[] = {
    {"/", "nav-till", false},
    {"/menu", "nav-menu", false},
    {"/inventory", "kiosk-inventory-link", true},
    {"/orders", "nav-orders", true},
};

std::vector<RailEntry> servedOnly(std::vector<RailEntry> entries, const PageRules* rules) {
  if (rules) std::erase_if(entries, [rules](const RailEntry& e) { return !rules->Serves(e.Href); });
  return entries;
}

RailList DefaultRail() {
  auto& cell = defaultRail();
  if (auto rail = cell.load()) return rail;
  std::shared_ptr<const std::vector<RailEntry>> none;
  // Stores only while the cell is still null: a rail that resetDefaultRail or another thread put
  // there meanwhile wins over this one, and the load below returns whichever was kept.
  cell.compare_exchange_strong(none, std::make_shared<const std::vector<RailEntry>>(
                                         servedOnly(buildRailView(uislot::CoreRail(), ""), CurrentPageRules().get())));
  return cell.load();
}

}  // namespace

void resetDefaultRail() {
  defaultRail().store(std::make_shared<const std::vector<RailEntry>>(
      servedOnly(buildRailView(uislot::CoreRail(), ""), CurrentPageRules().get())));
}

bool routeServed(std::string_view href) {
  auto rules = CurrentPageRules();
  return rules && rules->Serves(href);
}

std::shared_ptr<const std::vector<uislot::Amendment>> railAmendments() {
  auto rules = CurrentPageRules();
  return rules ? rules->RailAmendments() : nullptr;
}

VisibilityPredicate requestVisibility(const http::Request* r) {
  auto rules = CurrentPageRules();
  if (!rules) return nullptr;
  // Refuses the empty key too, unlike the test below.
  if (!r) return std::make_shared<std::function<bool(std::string_view)>>([](std::string_view) { return false; });
  auto memo = std::make_shared<std::map<std::string, bool, std::less<>>>();
  // Shares ownership of the rules, so they survive a replacement during the render, but holds the
  // request by bare pointer: the predicate must not outlive it. The memo has no lock, so threads
  // must not share a predicate.
  return std::make_shared<std::function<bool(std::string_view)>>([rules, r, memo](std::string_view key) {
    if (key.empty()) return true;
    if (auto it = memo->find(key); it != memo->end()) return it->second;
    bool ok = rules->Allowed(*r, key);
    memo->emplace(std::string(key), ok);
    return ok;
  });
}

bool allowedFunc(const VisibilityPredicate& visible, std::string_view key) { return !visible || (*visible)(key); }

std::string railLabel(const uislot::Entry& entry, std::string_view locale) {
  // T gives back the key itself when it has no text for it; an amended key without a translation
  // then yields to the fallback key.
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
    // An entry without a condition is kept unasked, so even the refuse-everything test leaves it
    // in the rail.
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
                               servedOnly(buildRailView(resolved, locale), CurrentPageRules().get())),
                           visible);
}

}  // namespace cv::render
