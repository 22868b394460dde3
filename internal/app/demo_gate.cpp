/*
 * Refuses a boot when the configuration, a marker file in the data folder and a flag in the
 * database disagree about demo mode. enforceDemoGate reads the flag and looks for the marker, then
 * hands both answers to checkDemoGate, which decides from what it is given.
 */
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include <fmt/ranges.h>

#include "internal/app/app.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/demo/demo_instance.h"
#include "internal/paths/paths.h"

namespace cv::app {

namespace {

// The marker's name as the refusal shows it: where an operator would look.
std::string markerPath() {
  std::string path = paths::Data({"demo"});
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  // If the absolute path can't be worked out, the path as it stands is shown.
  return ec ? path : abs.lexically_normal().string();
}

}  // namespace

bool demoMarkerPresent(const std::string& path) {
  // lstat: a link named "demo" pointing at some file must not turn a shop
  // into a public demo.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

Status checkDemoGate(const config::Config& cfg, bool marker_present, bool db_flag) {
  // With demo off, only the database flag refuses the boot; a marker file alone does not.
  if (!cfg.Demo) {
    if (!db_flag) return Ok();
    return Fail(Error("this database is a demo database (demo_instance flag set) but CV_DEMO is off — refusing to "
                      "start (ADR-0113)"));
  }
  // Collects every missing piece, so that one refusal names them all instead of one per attempt.
  std::vector<std::string> problems;
  if (cfg.DemoToken.empty()) problems.push_back("CV_DEMO_TOKEN is empty");
  if (!marker_present) problems.push_back("the demo marker file " + markerPath() + " is missing");
  if (!db_flag) problems.push_back("the database has no demo_instance flag");
  if (problems.empty()) return Ok();
  return Fail(Error(fmt::format("CV_DEMO is on but {} — refusing to start in demo mode (ADR-0113)",
                                fmt::join(problems, ", "))));
}

Status enforceDemoGate(const Context& ctx, db::DB& db, const config::Config& cfg) {
  auto flag = demo::DemoInstanceRepo().IsDemoInstance(ctx, db);
  // An unreadable flag stops the boot even with demo off, because the database could be a demo
  // one.
  if (!flag) {
    return Fail(Errorw(fmt::format("read demo_instance flag: {} — refusing to start (ADR-0113)", flag.error()),
                       {flag.error()}));
  }
  return checkDemoGate(cfg, demoMarkerPresent(paths::Data({"demo"})), *flag);
}

}  // namespace cv::app
