/*
 * Decides from the manifest's optional host list where a plug-in runs; a missing or empty list
 * counts as the till and not as the cloud.
 */
#include "internal/plugins/verify/run_hosts.h"

#include <algorithm>

namespace cv::plugins::verify {

const Error ErrRunsInCloud("plugin runs in the cloud, not on a till");

namespace {

bool hostsName(const manifest::Manifest& m, std::string_view h) {
  return m.Hosts && std::find(m.Hosts->begin(), m.Hosts->end(), h) != m.Hosts->end();
}

std::string hostList(const std::vector<std::string>& hosts) {
  std::string s = "[";
  for (size_t i = 0; i < hosts.size(); ++i) s += (i ? " " : "") + hosts[i];
  return s + "]";
}

}  // namespace

bool RunsOnTill(const manifest::Manifest& m) { return !m.Hosts || m.Hosts->empty() || hostsName(m, "till"); }
bool IsCloudHosted(const manifest::Manifest& m) { return hostsName(m, "cloud"); }

Status RefuseOnTill(const manifest::Manifest& m) {
  if (RunsOnTill(m)) return Ok();
  // Hosts can be dereferenced here: RunsOnTill accepts a missing list, so a refused manifest has
  // one with at least one entry.
  return Fail(Errorw(fmt::format("{}: {} declares hosts {}", ErrRunsInCloud.message(), m.ID, hostList(*m.Hosts)),
                     {ErrRunsInCloud}));
}

}  // namespace cv::plugins::verify
