#pragma once
// Test support: a fake `lp` first on PATH while the object lives. Each run logs
// its arguments (one a line) and its standard input in a folder of its own.
// Fail() makes later runs print a message on standard error and exit 3;
// Hang() makes them sleep far longer than any test waits.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "tests/support/files.h"

namespace cv::print {

class FakeLp {
 public:
  struct Run {
    std::vector<std::string> argv;
    std::string input;
  };

  FakeLp() {
    std::filesystem::create_directory(dir_ / "runs");
    const std::string script = dir_ / "lp";
    std::ofstream(script) << "#!/bin/sh\n"
                             "d='" << dir_.path() << "'\n"
                             "n=$(ls \"$d/runs\" | wc -l)\n"
                             "mkdir \"$d/runs/$n\"\n"
                             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/runs/$n/argv\"\n"
                             "cat > \"$d/runs/$n/stdin\"\n"
                             "if [ -f \"$d/fail\" ]; then cat \"$d/fail\" >&2; exit 3; fi\n"
                             "if [ -f \"$d/hang\" ]; then exec sleep 30; fi\n"
                             "exit 0\n";
    ::chmod(script.c_str(), 0755);
    const char* path = ::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", (dir_.path() + ":" + saved_path_).c_str(), 1);
  }
  ~FakeLp() { ::setenv("PATH", saved_path_.c_str(), 1); }
  FakeLp(const FakeLp&) = delete;
  FakeLp& operator=(const FakeLp&) = delete;

  void Fail(const std::string& message) { std::ofstream(dir_ / "fail") << message; }
  void Hang() { std::ofstream(dir_ / "hang") << ""; }

  std::vector<Run> Runs() const {
    std::vector<Run> out;
    for (int n = 0; std::filesystem::exists(dir_ / ("runs/" + std::to_string(n))); ++n) {
      const std::string run = dir_ / ("runs/" + std::to_string(n));
      Run r;
      const std::string argv = testsupport::ReadFile(run + "/argv");
      for (auto line : Split(argv, '\n')) {
        if (!line.empty()) r.argv.emplace_back(line);
      }
      r.input = testsupport::ReadFile(run + "/stdin");
      out.push_back(std::move(r));
    }
    return out;
  }

  const std::string& dir() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_{"fake-lp"};
  std::string saved_path_;
};

}  // namespace cv::print
