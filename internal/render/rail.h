#pragma once
// The navigation rail: the core links of the rail slot with the plug-ins'
// amendments applied, minus the links to pages the till does not serve and
// those the request's user may not see, and the per-key visibility test that
// templates ask as "allowed", all asked of the page layer's rules
// (page_rules.h); renders read them without locks.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/uislot/slot.h"
#include "platform/template/value.h"

namespace cv::http {
class Request;
}

namespace cv::render {

struct RailEntry {
  std::string Key;
  std::string Href;
  std::string LabelKey;
  std::string Icon;
  std::string TestID;
  bool RailOnly = false;  // hidden at phone width, where the menu offers the same link
  std::string VisibleIf;
};

inline void TemplateFields(tmpl::Fields<RailEntry>& f) {
  f("Key", &RailEntry::Key)("Href", &RailEntry::Href)("LabelKey", &RailEntry::LabelKey)("Icon", &RailEntry::Icon)(
      "TestID", &RailEntry::TestID)("RailOnly", &RailEntry::RailOnly)("VisibleIf", &RailEntry::VisibleIf);
}

using RailList = std::shared_ptr<const std::vector<RailEntry>>;
// One render's visibility test; it remembers its answers.
using VisibilityPredicate = std::shared_ptr<std::function<bool(std::string_view key)>>;

// Whether a link's target is a page the till serves (PageRules::Serves);
// false without page rules, so a page rendered without the program's routes
// polls none of them. The rail leaves out the links the rules refuse, so a
// screen that is not built yet has no link.
bool routeServed(std::string_view href);
// Builds the kept core rail again under the installed rules (UsePageRules).
void resetDefaultRail();

// The page rules' rail amendments; none without rules.
std::shared_ptr<const std::vector<uislot::Amendment>> railAmendments();
// Null without page rules (nothing is filtered); with rules and no request,
// a test that refuses every key; otherwise PageRules::Allowed for the
// request, asked at most once per key, and true for the empty key.
VisibilityPredicate requestVisibility(const http::Request* r);
// The "allowed" answer for a key.
bool allowedFunc(const VisibilityPredicate& visible, std::string_view key);

// The rail for one render. Without amendments and with nothing filtered out,
// the shared default list itself.
RailList railEntriesFor(std::string_view locale, const VisibilityPredicate& visible);
std::vector<RailEntry> buildRailView(const std::vector<uislot::Entry>& entries, std::string_view locale);
std::string railLabel(const uislot::Entry& entry, std::string_view locale);
// The same list when nothing is dropped.
RailList filterRailVisible(const RailList& entries, const VisibilityPredicate& visible);

}  // namespace cv::render
