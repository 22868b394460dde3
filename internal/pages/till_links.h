#pragma once
// What the page layer asks of this till's links to the other tills: on a
// main till, the announcement of changed tables to the linked tills; on an
// additional till, the main till's version while linked and whether the main
// till counts as out of reach. The start implements it over the till-link
// hub, the link client and the main-till contact record, and hands it to
// Deps::Links. Safe from any thread.

#include <span>
#include <string>

namespace cv {
class Context;
}

namespace cv::pages {

class TillLinks {
 public:
  virtual ~TillLinks() = default;
  // Tells the linked tills that these tables changed; nothing without a hub.
  virtual void Announce(std::span<const std::string> tables) const = 0;
  // The main till's version as the link client last heard it while linked;
  // "" when the link is down or there is no client.
  virtual std::string LinkedMainVersion() const = 0;
  // On a till that follows a main till: its link view says "unreachable" or
  // "rejoin" (mainTillUnreachable), so shop-wide edits are locked.
  virtual bool MainTillUnreachable(const Context& ctx) const = 0;
};

}  // namespace cv::pages
