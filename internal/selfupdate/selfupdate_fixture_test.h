#pragma once
// An installation in a temporary folder for the self-update's tests: the
// program "corvane-pos" (a script that prints its version), its "web" folder
// as the working folder's, a releases service on loopback that the till's
// environment points at with the service's key, and the platform operations
// replaced so that nothing replaces the test program itself.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "internal/selfupdate/internal.h"
#include "internal/selfupdate/tarball_test.h"
#include "internal/updates/fake_releases_test.h"
#include "internal/updates/updates.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace cv::selfupdate::testing {

inline std::string VersionScript(const std::string& version) { return "#!/bin/sh\necho " + version + "\n"; }

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ops_ = ops();
    restartPendingFlag().store(false);
    prev_cwd_ = std::filesystem::current_path();
    testsupport::WriteTextFile(exe_, VersionScript("0.36.3"));
    ::chmod(exe_.c_str(), 0755);
    testsupport::WriteTextFile(dir_ / "web/index.html", "old web");
    std::filesystem::current_path(dir_.path());
    setenv("CV_UPDATE_RELEASES_URL", fake_.Base().c_str(), 1);
    setenv("CV_UPDATE_RELEASE_KEYS", fake_.KeyHex().c_str(), 1);
    unsetenv("INVOCATION_ID");
    updates::ResetForTest();
    ops().executable = [this]() -> Result<std::string> { return exe_; };
    ops().update_dir = [this] { return dir_ / "data/updates"; };
    ops().exec = [this](const std::string& path) -> Status {
      exec_path_ = path;
      execs_.fetch_add(1);
      return Ok();
    };
  }
  void TearDown() override {
    // The restart tasks of a case may still be waiting out their delays.
    testsupport::Eventually([&] { return !restart_expected_ || execs_.load() > 0; });
    ops() = saved_ops_;
    UseRestartPreparation(nullptr);
    handOverFlag().store(false);
    // A case's install restarts no process here: the next case starts afresh.
    restartPendingFlag().store(false);
    std::filesystem::current_path(prev_cwd_);
    unsetenv("CV_UPDATE_RELEASES_URL");
    unsetenv("CV_UPDATE_RELEASE_KEYS");
    updates::ResetForTest();
  }
  std::string ArchiveName(const std::string& version) const {
    return "corvane-pos_" + version + "_" + ops().os() + "_" + ops().arch() + ".tar.gz";
  }
  // The archive's bytes of these entries.
  std::string Archive(const std::vector<Entry>& entries) {
    std::string path = dir_ / "cv-archive.tar.gz";
    EXPECT_TRUE(WriteTarGz(path, entries));
    std::string bytes = testsupport::ReadFile(path);
    std::filesystem::remove(path);
    return bytes;
  }
  // A release of version whose archive holds the new program and web folder.
  void PublishGood(const std::string& version, bool with_web = true) {
    std::vector<Entry> entries{{"./", "", 0755, Entry::kDir}, {"corvane-pos", VersionScript(version), 0755}};
    if (with_web) entries.push_back({"web/index.html", "new web"});
    fake_.Publish(version, {{ArchiveName(version), Archive(entries)}});
  }

  testsupport::TempDir dir_{"selfupdate"};
  std::string exe_ = dir_ / "corvane-pos";
  Context ctx_;
  updates::testing::FakeReleases fake_;
  std::atomic<int> execs_{0};
  std::string exec_path_;
  bool restart_expected_ = false;

 private:
  Ops saved_ops_;
  std::filesystem::path prev_cwd_;
};

}  // namespace cv::selfupdate::testing
