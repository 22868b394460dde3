#pragma once
// What the shared layout and its template functions ask the page layer while
// they render a page for a request: whether the request's user holds a
// permission ("allowed", the rail's links), whether a link leads to a page a
// route serves ("served", the rail), whether translate mode, the window
// toggle or the no-print-dialog rule is on for the request, and the plug-ins'
// amendments of the rail. The page layer is above this package, so it is
// asked through this interface: the page layer's start implements it over
// its one Deps (start::Init) and installs it with UsePageRules once every
// route is registered. The template functions are free functions every
// screen reaches, so the rules are one object of the process rather than an
// argument of each render. Implementations are safe from any thread.

#include <memory>
#include <string_view>
#include <vector>

#include "internal/uislot/slot.h"

namespace cv::http {
class Request;
}

namespace cv::render {

class PageRules {
 public:
  virtual ~PageRules() = default;
  // The request's user may do what key names.
  virtual bool Allowed(const http::Request& r, std::string_view key) const = 0;
  // A route of the till serves href.
  virtual bool Serves(std::string_view href) const = 0;
  virtual bool TranslateMode(const http::Request& r) const = 0;
  // The browser's print dialog must not be used (a kiosk without a printer).
  virtual bool BrowserPrintOff(const http::Request& r) const = 0;
  virtual bool WindowToggle(const http::Request& r) const = 0;
  // The plug-ins' amendments of the rail slot now; none: the core rail.
  virtual std::shared_ptr<const std::vector<uislot::Amendment>> RailAmendments() const = 0;
};

// Installs the rules (null removes them). Without rules a page renders as
// outside the program: every rail link kept and none filtered by
// permission, no route served, every request flag off.
void UsePageRules(std::shared_ptr<const PageRules> rules);
std::shared_ptr<const PageRules> CurrentPageRules();
// The installed rules as the calling thread holds them, without taking a
// count of its own: for a question asked on every request. The object stays
// alive while the thread asks again under the same rules and across one
// more UsePageRules; a caller that keeps it longer takes CurrentPageRules.
const PageRules* PageRulesHere();

}  // namespace cv::render
