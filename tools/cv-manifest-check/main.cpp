// cv-manifest-check FILE [--platform NAME]
// cv-manifest-check --verify FOLDER
//
// Reads one plug-in manifest the way the till does. A refused manifest prints
// the refusal and exits 1; an accepted one prints "ok" with the runtime, ABI
// level and limits the till would run it with, and exits 0. Usage errors and
// unreadable files exit 2.
//
// --verify checks an unpacked package the way the till does before it
// installs one: the manifest's rules, both marketplace signatures under the
// key the till would use (compiled in, else CV_MARKETPLACE_PUBLIC_KEY) and
// the digest of the package's files. "ok" and 0 when it verifies, else the
// refusal and 1.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "internal/plugins/manifest/manifest.h"
#include "internal/plugins/verify/verifier.h"

namespace {

int verifyPackage(FILE* verdict, const std::string& folder) {
  const char* key = std::getenv("CV_MARKETPLACE_PUBLIC_KEY");
  auto v = cv::plugins::verify::NewManifestVerifier(key ? key : "");
  cv::Status st = v ? cv::Status{} : cv::Status(cv::Fail(v.error()));
  if (v) {
    cv::plugins::verify::VerificationResult res;
    st = v->VerifyManifest(folder + "/manifest.json", res);
  }
  std::fprintf(verdict, "%s\n", st ? "ok" : st.error().message().c_str());
  std::fclose(verdict);
  return st ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The verdict is the only thing on standard output: the process logger
  // (which writes to standard output) is pointed at standard error.
  int verdict_fd = dup(1);
  if (verdict_fd < 0 || dup2(2, 1) < 0) return 2;
  FILE* verdict = fdopen(verdict_fd, "w");
  if (!verdict) return 2;
  std::string path;
  std::string platform = "linux";
  if (argc == 3 && std::string_view(argv[1]) == "--verify") return verifyPackage(verdict, argv[2]);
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
    std::cerr << "usage: cv-manifest-check FILE [--platform NAME] | --verify FOLDER\n";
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
