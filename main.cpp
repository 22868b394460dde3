// corvane-pos: the till server.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/app.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/logging/logger.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%.*s\n", static_cast<int>(cv::buildinfo::Version().size()), cv::buildinfo::Version().data());
    return 0;
  }

  int status = 0;
  {
    cv::app::SignalContext signals;
    if (argc >= 2 && std::string_view(argv[1]) == "provision-desktop-kiosk-defaults") {
      std::vector<std::string> args(argv + 2, argv + argc);
      if (auto st = cv::app::ProvisionDesktopKioskDefaults(signals.ctx(), args); !st) {
        cv::logging::L().Errorf("provision-desktop-kiosk-defaults: {}", st.error());
        status = 1;
      }
    } else if (auto st = cv::app::Run(signals.ctx()); !st) {
      cv::logging::L().Errorf("server stopped: {}", st.error());
      status = 1;
    }
  }
  // Background tasks abandoned by a bounded stop may still run: leave without
  // running static destructors under them.
  cv::logging::Logger::Exit(status);
}
