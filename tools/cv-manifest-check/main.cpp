// cv-manifest-check FILE [--platform NAME]
//
// Reads one plug-in manifest the way the till does. A refused manifest prints
// the refusal and exits 1; an accepted one prints "ok" with the runtime, ABI
// level and limits the till would run it with, and exits 0. Usage errors and
// unreadable files exit 2.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "internal/plugins/manifest/manifest.h"

int main(int argc, char** argv) {
  // The verdict is the only thing on standard output: the process logger
  // (which writes to standard output) is pointed at standard error.
  int verdict_fd = dup(1);
  if (verdict_fd < 0 || dup2(2, 1) < 0) return 2;
  FILE* verdict = fdopen(verdict_fd, "w");
  if (!verdict) return 2;
  std::string path;
  std::string platform = "linux";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--platform" && i + 1 < argc) {
      platform = argv[++i];
    } else if (path.empty() && !a.starts_with("--")) {
      path = a;
    } else {
      path.clear();
      break;
    }
  }
  if (path.empty()) {
    std::cerr << "usage: cv-manifest-check FILE [--platform NAME]\n";
    return 2;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "cannot open " << path << "\n";
    return 2;
  }
  auto m = cv::plugins::manifest::ParseManifest(in);
  if (!m) {
    std::fprintf(verdict, "%s\n", m.error().message().c_str());
    std::fclose(verdict);
    return 1;
  }
  std::fprintf(verdict, "ok %s\n", cv::plugins::manifest::EffectiveSummary(*m, platform).c_str());
  std::fclose(verdict);
  return 0;
}
