#pragma once
// Runs one of the developer tools as a person at a shell would, keeping its
// exit status and what it wrote to each output.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/support/files.h"

extern char** environ;

namespace cv::testsupport {

struct ToolOutcome {
  int status = -1;  // the exit status, -1 when it did not exit normally
  std::string out, err;
};

// tool is the program's path; outputs are kept in a folder of their own.
inline ToolOutcome RunTool(const std::string& tool, std::vector<std::string> args) {
  TempDir dir("tool-run");
  const std::string out_path = dir / "out", err_path = dir / "err";
  args.insert(args.begin(), tool);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  ToolOutcome r;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = ReadFile(out_path);
  r.err = ReadFile(err_path);
  return r;
}

}  // namespace cv::testsupport
