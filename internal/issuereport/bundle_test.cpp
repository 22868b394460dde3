/*
 * Runs the report store against real files in a temporary folder. The tests save bundles, plant
 * stray or damaged files beside them, and compare what is listed, counted, pruned or refused with
 * what is on disk. The fixture points the process-wide pending folder at its own directory before
 * each test, so tests sharing one process must run one after another.
 */
#include "internal/issuereport/bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/logging/logger.h"
#include "tests/support/files.h"

namespace cv::issuereport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// SetUp names a "pending" folder but does not create it, so the first save has to, and a test can
// tell that nothing was written by its absence.
class Bundles : public ::testing::Test {
 protected:
  void SetUp() override { SetPendingDir(tmp_.path() + "/pending"); }
  std::string Dir(const std::string& id) { return tmp_.path() + "/pending/" + id; }
  // A failed save is recorded without ending the test, and the empty id returned then makes later
  // checks fail too.
  std::string MustSave(std::string_view note, std::string_view audio = {}, std::string_view video = {},
                       const std::vector<std::string>& images = {}) {
    auto id = Save(note, "en", audio, video, images);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : std::string();
  }
  testsupport::TempDir tmp_{"issuereport"};
};

TEST_F(Bundles, ADescriptionIsRequired) {
  // The note trims to nothing, and neither the video nor the picture makes up for it.
  auto refused = Save("  \t ", "en", "", "video", {"png"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "issuereport: a description (typed note or voice recording) is required");
  EXPECT_FALSE(fs::exists(tmp_.path() + "/pending"));
  std::string id = MustSave("", "voice");
  EXPECT_TRUE(ValidBundleID(id)) << id;
  EXPECT_TRUE(fs::exists(Dir(id) + "/audio.webm"));
}

TEST_F(Bundles, MediaAreNamedByTheBundle) {
  // The MP4 strings begin with zero bytes, so their lengths are given explicitly; as plain C
  // strings they would be empty. The literals are split after \x18 because the "f" that follows
  // would be read as another hex digit. Seven bytes are one too few to recognise "ftyp".
  struct Case {
    const char* name;
    std::string audio;
    const char* file;
  } cases[] = {
      {"an MP4 container", std::string("\0\0\0\x18" "ftypM4A ", 12), "audio.m4a"},
      {"seven bytes", std::string("\0\0\0\x18" "fty", 7), "audio.webm"},
      {"anything else", "OggS....", "audio.webm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = MustSave("n", c.audio);
    EXPECT_TRUE(fs::exists(Dir(id) + "/" + c.file));
    EXPECT_EQ(testsupport::ReadFile(Dir(id) + "/" + c.file), c.audio);
  }
  std::vector<std::string> shots;
  // Twelve pictures bring in the numbers 10 and 11, which plain text order would place before 2.
  for (int i = 0; i < 12; ++i) shots.push_back("shot" + std::to_string(i));
  std::string id = MustSave("twelve", "", "vid", shots);
  // Has the right prefix and suffix but no number, so it is listed after the numbered pictures.
  std::ofstream(Dir(id) + "/image-x.png") << "stray";
  // Both kinds of audio are planted to show which one Pending prefers.
  std::ofstream(Dir(id) + "/audio.webm") << "a";
  std::ofstream(Dir(id) + "/audio.m4a") << "b";
  auto pending = Pending();
  ASSERT_TRUE(pending);
  const Bundle* b = nullptr;
  for (const auto& x : *pending) {
    if (x.Meta.ID == id) b = &x;
  }
  ASSERT_NE(b, nullptr);
  // The twelve saved pictures and the stray one.
  ASSERT_EQ(b->ImagePaths.size(), 13u);
  EXPECT_EQ(fs::path(b->ImagePaths[2]).filename(), "image-2.png");
  EXPECT_EQ(fs::path(b->ImagePaths[10]).filename(), "image-10.png");
  EXPECT_EQ(fs::path(b->ImagePaths[12]).filename(), "image-x.png");
  EXPECT_EQ(testsupport::ReadFile(b->ImagePaths[11]), "shot11");
  EXPECT_EQ(fs::path(b->AudioPath).filename(), "audio.webm");
  EXPECT_EQ(fs::path(b->VideoPath).filename(), "video.webm");
  // The file is opened with mode 0644, which a usual umask of 022 leaves whole.
  EXPECT_EQ(testsupport::FileMode(Dir(id) + "/image-0.png") & 0777, 0644u);
}

TEST_F(Bundles, MetaHoldsRedactedLogsAndItsKeysInOrder) {
  // The remembered problems are shared by the process. Clearing them first makes the warning below
  // entry 0, and clearing them at the end keeps it out of later tests.
  logging::ResetProblemsForTest();
  logging::L().Warnf("printer login failed for pin=4821 with token=abcdefabcdef0123456789");
  std::string id = MustSave("The drawer did not open");
  std::string meta = testsupport::ReadFile(Dir(id) + "/meta.json");
  // The secrets with their names: the digits alone can turn up in a time.
  EXPECT_EQ(meta.find("pin=4821"), std::string::npos) << meta;
  EXPECT_EQ(meta.find("abcdefabcdef0123456789"), std::string::npos) << meta;
  EXPECT_NE(meta.find("[REDACTED]"), std::string::npos) << meta;
  EXPECT_FALSE(meta.ends_with("\n"));
  auto doc = nlohmann::ordered_json::parse(meta);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  // The counts, the upload reason and the diagnostic keys are absent because they are zero or
  // empty in a new report.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "note", "locale", "app_version", "created_at", "logs"}));
  EXPECT_EQ(doc["logs"][0]["Level"], "WARN");
  EXPECT_TRUE(meta.starts_with("{\n  \"id\": "));
  logging::ResetProblemsForTest();
}

TEST_F(Bundles, DamagedFoldersAreSkippedAndPrunedByAge) {
  // The pending folder does not exist yet, and both listing and pruning treat that as nothing to
  // do.
  auto none = Pending();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto pruned_none = PruneOlderThan(clock::Now());
  ASSERT_TRUE(pruned_none);
  EXPECT_EQ(pruned_none->removed, 0);

  std::string kept = MustSave("kept");
  // Both ids are well formed, so the folders are skipped for their metadata and not for their
  // names.
  const std::string no_meta = "0b6f8a4e-1d2c-4e3f-8a9b-0c1d2e3f4a5b";
  const std::string bad_meta = "1b6f8a4e-1d2c-4e3f-8a9b-0c1d2e3f4a5b";
  fs::create_directories(Dir(no_meta));
  fs::create_directories(Dir(bad_meta));
  std::ofstream(Dir(bad_meta) + "/meta.json") << "not json";
  std::ofstream(Dir(bad_meta) + "/audio.webm") << "12345";
  auto listed = Pending();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Meta.ID, kept);

  // Only folders from before the cutoff go; without metadata, by their modification time.
  auto pruned = PruneOlderThan(clock::Now() - 1h);
  ASSERT_TRUE(pruned);
  // All three folders are only moments old, so a cutoff one hour back spares them.
  EXPECT_EQ(pruned->removed, 0);
  auto old = fs::file_time_type::clock::now() - 48h;
  // Has to follow the writes above, since creating a file in a folder renews the folder's
  // modification time.
  fs::last_write_time(Dir(bad_meta), old);
  pruned = PruneOlderThan(clock::Now() - 1h);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(pruned->removed, 1);
  // "not json" is 8 bytes and "12345" is 5.
  EXPECT_EQ(pruned->bytes, 13);
  EXPECT_FALSE(fs::exists(Dir(bad_meta)));
  // A cutoff in the future takes the two that remain: the saved one by its creation time, the
  // empty one by its modification time.
  pruned = PruneOlderThan(clock::Now() + 1h);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(pruned->removed, 2);
}

TEST_F(Bundles, FailureCounts) {
  std::string id = MustSave("n");
  std::string before = testsupport::ReadFile(Dir(id) + "/meta.json");
  ASSERT_TRUE(ClearUploadFailure(id));
  EXPECT_EQ(testsupport::ReadFile(Dir(id) + "/meta.json"), before);  // nothing to clear, nothing written

  // The -1 stands for an error, a value no count can have.
  EXPECT_EQ(RecordUploadFailure(id, "not_registered").value_or(-1), 1);
  EXPECT_EQ(RecordUploadFailure(id, "other").value_or(-1), 2);
  // Starts at 1 although two upload failures are on record, as the two counts are separate.
  EXPECT_EQ(RecordSentFailure(id).value_or(-1), 1);
  EXPECT_EQ(RecordSentFailure(id).value_or(-1), 2);
  auto listed = Pending();
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].Meta.UploadFailCount, 2);
  EXPECT_EQ((*listed)[0].Meta.UploadFailReason, "other");
  EXPECT_EQ((*listed)[0].Meta.SentFailCount, 2);
  ASSERT_TRUE(ClearUploadFailure(id));
  listed = Pending();
  EXPECT_EQ((*listed)[0].Meta.UploadFailCount, 0);
  EXPECT_EQ((*listed)[0].Meta.UploadFailReason, "");
  for (const auto& f : fs::directory_iterator(Dir(id))) EXPECT_FALSE(f.path().filename().string().starts_with("cv-"));

  ASSERT_TRUE(Discard(id));
  ASSERT_TRUE(Discard(id));  // already gone
  // With the bundle gone there is nothing to clear, so this succeeds, while both counters fail
  // because they have to read the metadata.
  EXPECT_TRUE(ClearUploadFailure(id));
  auto gone = RecordUploadFailure(id, "x");
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message().find("issuereport: read meta for " + id), std::string::npos);
  EXPECT_FALSE(RecordSentFailure(id));
}

TEST_F(Bundles, IdsOtherThanOneBundleFolderAreRefused) {
  std::string id = MustSave("n");
  // The dot forms and the empty text would lead to the pending folder or its parent. The
  // upper-case UUID has the right length but the wrong letters, and the last two are a real id
  // with a path part added and with one character missing.
  for (std::string bad : {std::string(), std::string(".."), std::string("."), std::string("../pending"),
                          std::string("0B6F8A4E-1D2C-4E3F-8A9B-0C1D2E3F4A5B"), id + "/..", id.substr(0, 35)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Discard(bad));
    EXPECT_FALSE(RecordSentFailure(bad));
    EXPECT_FALSE(RecordUploadFailure(bad, "x"));
    EXPECT_FALSE(ClearUploadFailure(bad));
  }
  // The real bundle is still there, although two of the refused ids were built from its own.
  EXPECT_TRUE(fs::exists(Dir(id) + "/meta.json"));
}

}  // namespace
}  // namespace cv::issuereport
