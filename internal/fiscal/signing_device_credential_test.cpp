// The signing device's credential file in a temporary data folder: its
// modes, the older file moved into place, a save that fails keeping the old
// file, sealed on disk, a plain file read and sealed, and what counts as no
// credential.

#include "internal/fiscal/signing_device_credential.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "internal/dbtest/log_capture.h"
#include "internal/paths/paths.h"
#include "internal/secrets/keystore.h"
#include "tests/support/files.h"

namespace cv::fiscal {
namespace {

// The text very-secret-value is the marker the tests search for in the stored file and in the log,
// so it has to stay distinctive.
constexpr const char* kSecret = R"({"api_key":"k-4711","api_secret":"very-secret-value","client_id":"c1"})";

// Gives a test its own data folder and key. Both are set outside the fixture, so TearDown resets
// them before dir_ goes; otherwise a later test could meet a folder that no longer exists.
class Credential : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::SetDataDir(dir_.path());
    UseKey("key.bin");
  }
  void TearDown() override {
    secrets::SetDefault(nullptr);
    paths::SetDataDir("");
  }
  // The file name selects the key. Calling this in the middle of a test makes an existing store
  // act like one on a till with another key.
  void UseKey(const std::string& name) {
    secrets::SetDefault(std::make_shared<secrets::KeyStore>(dir_ / ("secrets/" + name), nullptr));
  }
  // lstat describes a link itself instead of its target, and the mask drops the file type bits,
  // leaving only the permissions to compare. A failed call reports the path and yields 0, since st
  // starts zeroed.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }
  std::string File() const { return dir_ / "fiscal/signing_device_credential.json"; }
  std::string Legacy() const { return dir_ / "fiscal/tse_operational_credential.json"; }

  Context ctx_;
  testsupport::TempDir dir_{"credential"};
};

TEST_F(Credential, SavedSealedOwnerOnlyAndReadBack) {
  auto store = NewSigningDeviceCredentialStore();
  EXPECT_FALSE(store.Exists());
  // A missing file is a successful load with found false, not an error.
  auto none = store.Load(ctx_);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->found);

  ASSERT_TRUE(store.Save(ctx_, kSecret));
  EXPECT_TRUE(store.Exists());
  EXPECT_EQ(Mode(dir_ / "fiscal"), 0700u);
  EXPECT_EQ(Mode(File()), 0600u);
  std::string disk = testsupport::ReadFile(File());
  EXPECT_TRUE(disk.starts_with("sealed:v1:"));
  EXPECT_EQ(disk.find("very-secret-value"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(File() + ".tmp"));
  auto got = store.Load(ctx_);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->found);
  // Compared as parsed JSON, so spacing and the order of members may differ from what was saved.
  EXPECT_EQ(nlohmann::json::parse(got->json), nlohmann::json::parse(kSecret));
}

TEST_F(Credential, EmptyOrFailedSavesKeepTheStoredFile) {
  auto store = NewSigningDeviceCredentialStore();
  ASSERT_TRUE(store.Save(ctx_, kSecret));
  std::string before = testsupport::ReadFile(File());
  for (const char* bad : {"{}", "null", "", "[1]", "not json"}) {
    auto st = store.Save(ctx_, bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "signing device credential store: refusing to store an empty credential");
  }
  // The write of the new file fails half way: the old one stays.
  std::filesystem::create_directory(File() + ".tmp");
  // The folder in the temporary file's place cannot be opened for writing, so this valid
  // credential gets past the empty check and fails at the write, which the error prefix shows.
  auto st = store.Save(ctx_, R"({"api_key":"other"})");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("signing device credential store: write: ")) << st.error();
  EXPECT_EQ(testsupport::ReadFile(File()), before);
  EXPECT_EQ(nlohmann::json::parse(store.Load(ctx_)->json)["api_key"], "k-4711");
}

TEST_F(Credential, AnOlderPlainFileIsMovedReadAndSealed) {
  testsupport::WriteTextFile(Legacy(), kSecret);
  auto store = NewSigningDeviceCredentialStore();
  EXPECT_FALSE(std::filesystem::exists(Legacy()));
  // Building the store only moves the file: its text is still plain here, and the Load below seals
  // it.
  EXPECT_EQ(testsupport::ReadFile(File()), kSecret);
  auto got = store.Load(ctx_);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->found);
  EXPECT_EQ(nlohmann::json::parse(got->json)["api_secret"], "very-secret-value");
  std::string disk = testsupport::ReadFile(File());
  EXPECT_TRUE(disk.starts_with("sealed:v1:"));
  EXPECT_EQ(disk.find("very-secret-value"), std::string::npos);
  EXPECT_EQ(Mode(File()), 0600u);

  // With both present the new file wins and the older one stays put.
  testsupport::WriteTextFile(Legacy(), R"({"api_key":"old"})");
  // The move happens while a store is being built, so a new one is needed to try it against an
  // existing file.
  EXPECT_EQ(nlohmann::json::parse(NewSigningDeviceCredentialStore().Load(ctx_)->json)["api_key"], "k-4711");
  EXPECT_TRUE(std::filesystem::exists(Legacy()));
}

TEST_F(Credential, WhatCountsAsNoCredentialAndWhatFails) {
  auto store = NewSigningDeviceCredentialStore();
  ASSERT_TRUE(store.Save(ctx_, kSecret));
  {
    // Another till's key cannot open it: none, logged once.
    dbtest::LogCapture logs;
    UseKey("other.bin");
    for (int i = 0; i < 2; ++i) {
      auto got = store.Load(ctx_);
      ASSERT_TRUE(got) << got.error();
      EXPECT_FALSE(got->found);
    }
    EXPECT_EQ(logs.Matching("does not open").size(), 1u);
    for (const auto& line : logs.Lines()) EXPECT_EQ(line.find("very-secret-value"), std::string::npos);
  }
  // A plain null is found but carries no text, so a caller must look at json as well as found.
  // Save refuses the same text.
  testsupport::WriteTextFile(File(), "null");
  auto null = store.Load(ctx_);
  ASSERT_TRUE(null) << null.error();
  EXPECT_TRUE(null->found);
  EXPECT_EQ(null->json, "");

  // Plain text that does not parse is an error, unlike sealed text that does not open, which reads
  // as not found.
  testsupport::WriteTextFile(File(), "{not json");
  auto damaged = store.Load(ctx_);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().message().starts_with("signing device credential store: decode: "));

  // A link or a folder in the file's place is neither followed nor replaced.
  std::filesystem::remove(File());
  testsupport::WriteTextFile(dir_ / "elsewhere.json", kSecret);
  std::filesystem::create_symlink(dir_ / "elsewhere.json", File());
  EXPECT_FALSE(store.Load(ctx_));
  EXPECT_FALSE(store.Save(ctx_, kSecret));
  EXPECT_EQ(testsupport::ReadFile(dir_ / "elsewhere.json"), kSecret);
  std::filesystem::remove(File());
  std::filesystem::create_directory(File());
  // For a folder Exists says false while Load fails, so a false Exists does not promise that Load
  // reports not found.
  EXPECT_FALSE(store.Exists());
  EXPECT_FALSE(store.Load(ctx_));
}

}  // namespace
}  // namespace cv::fiscal
