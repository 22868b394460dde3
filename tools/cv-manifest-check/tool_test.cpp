// Runs the built cv-manifest-check over the shared manifest cases, as a
// plug-in author checking a manifest would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/plugins/verify/testpkg.h"
#include "tests/support/files.h"
#include "tests/support/run_tool.h"

namespace {

namespace fs = std::filesystem;

using Outcome = cv::testsupport::ToolOutcome;

// The tool's path comes from CV_MANIFEST_CHECK; when that is unset, the bare name is passed on
// instead.
Outcome run(std::vector<std::string> args) {
  const char* tool = std::getenv("CV_MANIFEST_CHECK");
  return cv::testsupport::RunTool(tool ? tool : "cv-manifest-check", std::move(args));
}

// With CV_SOURCE_DIR unset the path is relative, so the tests must then start in the source root.
fs::path cases() {
  const char* root = std::getenv("CV_SOURCE_DIR");
  return fs::path(root ? root : ".") / "tests/manifests";
}

TEST(ManifestCheckTool, EveryCasePrintsItsVerdictAndExitStatus) {
  std::vector<fs::path> files;
  for (const auto& f : fs::directory_iterator(cases())) {
    if (f.path().extension() == ".json") files.push_back(f.path());
  }
  // Directory iteration order is unspecified; sorting keeps failure output in a stable order.
  std::sort(files.begin(), files.end());
  // An empty folder would otherwise pass, since the loop below would check nothing.
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    // Each x.json is paired with x.want. The path is copied first because replace_extension edits
    // in place.
    std::string want = cv::testsupport::ReadFile(fs::path(f).replace_extension(".want").string());
    while (!want.empty() && want.back() == '\n') want.pop_back();
    Outcome r = run({f.string()});
    EXPECT_EQ(r.out, want + "\n") << f.filename();
    // The expected status follows from the verdict text: "ok runtime=..." wants 0, anything not
    // starting with "ok " wants 1.
    EXPECT_EQ(r.status, want.starts_with("ok ") ? 0 : 1) << f.filename();
  }
}

TEST(ManifestCheckTool, PhonePlatformsTakeTheLowerCaps) {
  Outcome r = run({(cases() / "limits_capped.json").string(), "--platform", "ios"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ok runtime=wasm abi=2 memory_mb=128 storage_mb=512 http_body_mb=32 long_call_s=300\n");
}

// Status 2 keeps "could not check" distinct from 0 for accepted and 1 for refused.
TEST(ManifestCheckTool, UsageAndUnreadableFilesAreNotVerdicts) {
  EXPECT_EQ(run({}).status, 2);
  EXPECT_EQ(run({(cases() / "no-such-file.json").string()}).status, 2);
}

TEST(ManifestCheckTool, VerifiesASignedPackageAndRefusesATamperedOne) {
  cv::testsupport::TempDir dir("verify-tool");
  const std::string folder = dir / "pkg";
  namespace testpkg = cv::plugins::testpkg;
  testpkg::Signer signer;
  // The module has to exist before signing, because the signed manifest carries a digest of the
  // package files.
  testpkg::WriteFile(folder, "plugin.wasm", "module");
  // What the tool says of the folder is the test; a failed signing shows there.
  (void)testpkg::WriteSigned(signer, testpkg::MinimalManifest(), folder);
  setenv("CV_MARKETPLACE_PUBLIC_KEY", signer.PublicKeyHex().c_str(), 1);
  Outcome good = run({"--verify", folder});
  EXPECT_EQ(good.out, "ok\n") << good.err;
  EXPECT_EQ(good.status, 0);

  // One letter changes and the length stays the same, so only a check of the content can notice.
  testpkg::WriteFile(folder, "plugin.wasm", "modulf");
  Outcome bad = run({"--verify", folder});
  EXPECT_EQ(bad.status, 1);
  // Only the prefix is compared, as the digests after it depend on the content.
  EXPECT_TRUE(bad.out.starts_with("manifest validation failed (1 error(s)): content digest mismatch: package files "
                                  "do not match the signed manifest (expected sha256:"))
      << bad.out;
  unsetenv("CV_MARKETPLACE_PUBLIC_KEY");
}

}  // namespace
