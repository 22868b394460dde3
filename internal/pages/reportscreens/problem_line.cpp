#include "internal/pages/reportscreens/problem_line.h"

#include <regex>
#include <vector>

namespace cv::pages::reportscreens {

namespace {

struct rewrite {
  std::regex pattern;
  const char* with;
};

const std::vector<rewrite>& rewrites() {
  static const std::vector<rewrite> r = [] {
    const auto icase = std::regex::ECMAScript | std::regex::icase;
    return std::vector<rewrite>{
        // An address, quoted or not: its host and port, without who signed
        // in, path or query.
        {std::regex(R"((["']?)[a-z][a-z0-9+.\-]*://(?:[^/\s@"']*@)?([A-Za-z0-9._\-\[\]]+(?::\d+)?)(?:[/?#](?:[^\s"'<>]*[^\s"'<>:.,;)])?)?\1)",
                    icase),
         "$2"},
        {std::regex(R"(Failed to connect to (\S+) port (\d+)(?: after \d+ ms)?(?:: [A-Za-z' ]+)?)", icase),
         "could not connect to $1:$2"},
        {std::regex(R"(Could(?: not|n't) resolve (?:host|proxy):? (\S+))", icase), "could not find $1"},
        {std::regex(R"((?:Operation|Connection|Resolving) timed out after \d+ milliseconds?(?: with \d+ (?:out of -?\d+ )?bytes received)?)",
                    icase),
         "no answer in time"},
        {std::regex(R"(\b([0-9a-f]{8})-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)", icase), "$1…"},
        {std::regex(R"([ \t]{2,})"), " "},
    };
  }();
  return r;
}

}  // namespace

std::string readableProblem(std::string_view msg) {
  std::string out(msg.substr(0, msg.find_first_of("\r\n")));
  for (const auto& r : rewrites()) out = std::regex_replace(out, r.pattern, r.with);
  const auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

}  // namespace cv::pages::reportscreens
