#pragma once
// Test support: plug-in modules built at test time from WebAssembly text
// (wat2wasm) or from C (clang's WASI target). Header-only; tests include it.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace cv::wasm::testing {

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One folder per test program, removed when the program ends (by the
// process that made it, never by a child that inherited it).
inline std::filesystem::path TempDir() {
  struct Folder {
    std::filesystem::path path;
    pid_t owner = ::getpid();
    Folder() {
      char tmpl[] = "/tmp/cv-wasm-test-XXXXXX";
      const char* d = mkdtemp(tmpl);
      path = d ? d : "";
    }
    ~Folder() {
      std::error_code ec;
      if (!path.empty() && ::getpid() == owner) std::filesystem::remove_all(path, ec);
    }
  };
  static const Folder dir;
  return dir.path.empty() ? std::filesystem::path("/tmp") : dir.path;
}

// Runs a tool; "" on success, else what it printed.
inline std::string RunTool(const std::string& cmd) {
  std::string full = cmd + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = pclose(p);
  if (WIFEXITED(rc) && WEXITSTATUS(rc) == 0) return "";
  return out.empty() ? "tool failed" : out;
}

// The binary of a module in WebAssembly text; extra are wat2wasm flags.
// Fails the calling test (through error) when the text does not assemble.
inline std::string Wat(const std::string& text, std::string* error = nullptr, const std::string& extra = "") {
  static int n = 0;
  auto base = TempDir() / ("m" + std::to_string(n++));
  {
    std::ofstream(base.string() + ".wat") << text;
  }
  std::string err = RunTool(std::string("wat2wasm ") + extra + " -o " + base.string() + ".wasm " + base.string() + ".wat");
  if (error) *error = err;
  return err.empty() ? ReadAll(base.string() + ".wasm") : std::string();
}

// The binary of a WASI command built from C source.
inline std::string WasiC(const std::string& source, std::string* error = nullptr, const std::string& flags = "-O2") {
  static int n = 0;
  auto base = TempDir() / ("c" + std::to_string(n++));
  {
    std::ofstream(base.string() + ".c") << source;
  }
  std::string err = RunTool("clang --target=wasm32-wasi " + flags + " -o " + base.string() + ".wasm " + base.string() + ".c");
  if (error) *error = err;
  return err.empty() ? ReadAll(base.string() + ".wasm") : std::string();
}

inline std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

}  // namespace cv::wasm::testing
