// corvane-pos: the till server.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/app.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/logging/logger.h"
#include "internal/paths/program_path.h"
#include "internal/selfupdate/selfupdate.h"

int main(int argc, char** argv) {
  // Before anything can swap the program file under this process.
  cv::paths::ProgramPath().Ignore("only that the path is read now matters; where it is used a failure is reported");
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%.*s\n", static_cast<int>(cv::buildinfo::Version().size()), cv::buildinfo::Version().data());
    return 0;
  }

  // The guard of a restart into a new version: watches it, puts this program back when it never answers.
  if (argc >= 2 && std::string_view(argv[1]) == cv::selfupdate::kGuardArg) return cv::selfupdate::RunGuard(argc, argv);

  int status = 0;
  {
    cv::app::SignalContext signals;
    const std::vector<std::string> args(argv, argv + argc);
    cv::selfupdate::SetProcessSeat(args, [&signals] { signals.Stop(); });
    if (argc >= 2 && std::string_view(argv[1]) == "provision-desktop-kiosk-defaults") {
      std::vector<std::string> rest(argv + 2, argv + argc);
      if (auto st = cv::app::ProvisionDesktopKioskDefaults(signals.ctx(), rest); !st) {
        cv::logging::L().Errorf("provision-desktop-kiosk-defaults: {}", st.error());
        status = 1;
      }
    } else if (auto st = cv::app::Run(signals.ctx()); !st) {
      cv::logging::L().Errorf("server stopped: {}", st.error());
      status = 1;
    }
    if (int manager = cv::selfupdate::ServiceManagerRestartStatus()) status = manager;
    cv::selfupdate::SetProcessSeat(args, nullptr);  // the signals' context goes now
  }
  // An installed update asked for the stop: the new program takes this process's place.
  if (cv::selfupdate::FinishRestart()) status = 1;
  // Background tasks abandoned by a bounded stop may still run: leave without
  // running static destructors under them.
  cv::logging::Logger::Exit(status);
}
