#pragma once
// A child process for end-to-end tests: started with its own environment and
// working folder, its standard output and error collected, signalled, and
// waited for with a limit. The destructor kills a child that still runs.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cv::e2e {

struct ProcessOptions {
  std::vector<std::string> args;             // after the program name
  std::map<std::string, std::string> env;    // set on top of a clean environment
  bool inherit_env = false;                  // start from this process's environment instead
  std::string cwd;                           // working folder (empty: this one)
};

class Process {
 public:
  Process(const std::string& program, const ProcessOptions& opts);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // The exit status (or 128 + signal) once the child ended within the limit.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // Everything the child wrote to standard output and error so far.
  std::string Output();
  // Waits until the output holds the text; false when the limit passed or the
  // child ended first.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string output_;
  std::optional<int> status_;
};

// The corvane-pos program of this build.
std::string PosBinary();
// A loopback port nothing listens on at the moment, for a server that must be
// given its exact address.
int FreeLoopbackPort();
// A fresh empty folder under the system's temporary folder.
std::string TempDir(const std::string& label);

}  // namespace cv::e2e
