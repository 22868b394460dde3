#pragma once
// What the till keeps of everything it accumulates, and for how long: one rule
// per kind, in words, for the log lines of the housekeeping sweep and for the
// diagnostics that list them. The numbers restate the limits the sweep applies.

#include <string>
#include <vector>

namespace cv::housekeeping {

struct Rule {
  std::string Kind;        // the kind's key: "backups", "logs", ...
  std::string Where;       // the files or rows it covers
  std::string Policy;      // the rule in words
  std::string EnforcedBy;  // the component that applies it
};

// Every rule, in a fixed order.
std::vector<Rule> Retention();

}  // namespace cv::housekeeping
