#include "tests/e2e/support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/loopback_socket.h"

extern char** environ;

namespace cv::e2e {

namespace {
// The sanitizer build runs the program several times slower, and a full
// sanitized suite runs many of them at once: waits for the program stretch
// with it, so a slow start is not taken for a failed one.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSlowdown = 5;
#else
constexpr int kSlowdown = 1;
#endif
}  // namespace

Process::Process(const std::string& program, const ProcessOptions& opts) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  std::vector<std::string> env_store;
  if (opts.inherit_env) {
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!opts.env.count(kv.substr(0, kv.find('=')))) env_store.push_back(kv);
    }
  } else {
    // The sanitizer options travel too, so a sanitized server reports where
    // the test's own reports go.
    for (const char* keep : {"PATH", "HOME", "TMPDIR", "LANG", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep); v && !opts.env.count(keep)) env_store.push_back(std::string(keep) + "=" + v);
    }
  }
  for (const auto& [k, v] : opts.env) env_store.push_back(k + "=" + v);
  // A server started by a test listens on loopback only, on a port of its own,
  // and opens no browser, unless the test says otherwise.
  for (const auto& [k, v] : {std::pair<std::string, std::string>{"CV_LISTEN_ADDR", "127.0.0.1:0"},
                             {"CV_OPEN_BROWSER", "0"}}) {
    bool set = false;
    for (const auto& kv : env_store) set = set || kv.starts_with(k + "=");
    if (!set) env_store.push_back(k + "=" + v);
  }

  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& kv : env_store) envp.push_back(kv.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(pipefd[1], STDOUT_FILENO);
    dup2(pipefd[1], STDERR_FILENO);
    // The test runner may block signals; the child starts with none blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(pipefd[1]);
  out_fd_ = pipefd[0];
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(out_fd_, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      output_.append(buf, static_cast<size_t>(n));
    }
  });
}

Process::~Process() {
  if (!status_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (reader_.joinable()) reader_.join();
  close(out_fd_);
  // In the sanitizer build a fault in the child is the test's fault too, even
  // where the test only looked at the child's answers.
  for (const char* mark : {"runtime error:", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer"}) {
    if (output_.find(mark) != std::string::npos) {
      ADD_FAILURE() << "a sanitizer report from the child process:\n" << output_;
      break;
    }
  }
}

// Not once reaped: the number may be another process's by then.
void Process::Signal(int sig) {
  if (!status_) kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + limit * kSlowdown;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      if (reader_.joinable()) reader_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Process::Output() {
  std::lock_guard lock(mu_);
  return output_;
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit * kSlowdown;
  for (;;) {
    if (Output().find(text) != std::string::npos) return true;
    // A child that has ended writes nothing more: no use waiting out the limit.
    if (Wait(std::chrono::milliseconds(0))) return Output().find(text) != std::string::npos;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string PosBinary() { return CV_POS_BINARY; }

std::string TempDir(const std::string& label) {
  std::string tmpl = (std::filesystem::temp_directory_path() / ("cv-e2e-" + label + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

int FreeLoopbackPort() { return testsupport::FreeLoopbackPort(); }

}  // namespace cv::e2e
