/*
 * Takes the LAN TLS key rotation through whole starts: each one pins the clock, loads the same
 * temporary folder and checks which pin is served, which is announced and which files are left.
 * The folder carries the state from one start to the next, so a test steers the outcome by
 * confirming a pin through the loaded certificate or by rewriting the state or a key file in
 * between. Captured log lines tell which reason led to a new key or a switch. The last test checks
 * the state's encoder without a folder.
 */
#include "internal/lantls/rotation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/read_file.h"
#include "internal/clock/clock.h"
#include "internal/lantls/cert.h"
#include "internal/lantls/host_id.h"
#include "internal/logging/logger.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace cv::lantls {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kDay = std::chrono::hours(24);
const Time kStart = *[] {
  auto p = ParseRFC3339("2026-03-01T10:00:00Z");
  return std::optional<Time>(p->time);
}();

// One TLS folder, loaded as the till's starts would, under a pinned clock.
class Rotation : public ::testing::Test {
 protected:
  // The logger outlives the fixture, so its writer is kept and put back in TearDown; otherwise
  // later tests would log into this capture.
  void SetUp() override {
    saved_ = logging::L().Output();
    logging::L().SetOutput(log_);
  }
  void TearDown() override { logging::L().SetOutput(saved_); }

  // The clock is set first because LoadOrCreate is given no time: it can learn it only from the
  // pinned clock. A failed load is recorded as a test failure and gives null.
  std::shared_ptr<const Cert> Start(Time at) {
    clock_.Set(at);
    auto c = LoadOrCreate(dir());
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? *c : nullptr;
  }
  std::string dir() const { return tmp_.path() + "/tls"; }
  bool Has(std::string_view f) const { return fs::exists(dir() + "/" + std::string(f)); }
  void Write(std::string_view f, std::string_view text) const {
    std::ofstream(dir() + "/" + std::string(f)) << text;
  }
  // Reads the file afresh on each call, so the checks see what was saved and not what a
  // certificate holds in memory.
  rotationState State() const { return loadState(dir()); }
  void SetState(const rotationState& st) const { ASSERT_TRUE(saveState(dir(), st)); }
  std::string Log() { return log_->text(); }

  testsupport::TempDir tmp_{"rotation"};
  clock::ScopedPin clock_{kStart};
  std::shared_ptr<testsupport::LogCapture> log_ = std::make_shared<testsupport::LogCapture>();
  std::shared_ptr<logging::Writer> saved_;
};

TEST_F(Rotation, AgeWindowSwitchAndPrune) {
  auto first = Start(kStart);
  ASSERT_TRUE(first);
  EXPECT_EQ(State().KeyCreatedAt, kStart);
  EXPECT_EQ(first->NextPin(), "");

  // Four years on: a next key is announced, the served key stays.
  Time aged = kStart + 1460 * kDay;
  auto second = Start(aged);
  EXPECT_EQ(second->Pin(), first->Pin());
  std::string next = second->NextPin();
  ASSERT_EQ(next.size(), 64u);
  // 1460 days times 24 is 35040 hours, counted from the KeyCreatedAt that the first start stored.
  EXPECT_NE(Log().find("[LAN TLS] key is 35040h0m0s old: created the next key; announcing it to linked tills"),
            std::string::npos);
  EXPECT_TRUE(Has("next-key.pem") && Has("next-cert.pem"));

  // One of two linked tills confirmed: 13 days later nothing switches, at 14 it does.
  ASSERT_TRUE(second->ConfirmNext("till-a", next, {"till-a", "till-b"}));
  // Only a till that has not confirmed yet is asked, and only for the pending pin; the pin already
  // served needs no confirmation.
  EXPECT_TRUE(second->NeedsConfirm("till-b", next));
  EXPECT_FALSE(second->NeedsConfirm("till-a", next));
  EXPECT_FALSE(second->NeedsConfirm("till-b", second->Pin()));
  EXPECT_EQ(Start(aged + 13 * kDay)->Pin(), first->Pin());
  // The 14 days run from the creation of the next key at aged. With till-b still unconfirmed,
  // nothing but the end of this window can cause the switch.
  auto switched = Start(aged + 14 * kDay);
  EXPECT_EQ(switched->Pin(), next);
  EXPECT_EQ(switched->NextPin(), "");
  EXPECT_NE(Log().find("switched to the next key (the rotation window ended); the previous key stays on disk for "
                       "336h0m0s, not served"),
            std::string::npos);
  // The switch moves both pairs: the old served files are kept under the prev names and the next
  // names become free.
  EXPECT_TRUE(Has("prev-key.pem") && Has("prev-cert.pem"));
  EXPECT_FALSE(Has("next-key.pem"));

  // The previous key goes 14 days after the switch, not before.
  Start(aged + 27 * kDay);
  EXPECT_TRUE(Has("prev-key.pem"));
  // The switch was at day 14, so day 27 is 13 days after it and day 28 is the full 14.
  Start(aged + 28 * kDay);
  EXPECT_FALSE(Has("prev-key.pem") || Has("prev-cert.pem"));
  EXPECT_EQ(Start(aged + 29 * kDay)->Pin(), next);
}

TEST_F(Rotation, ConfirmedByEveryTillSwitchesEvenWithAClockIn2019) {
  auto c = Start(kStart);
  auto rotated = c->RotateNow();
  ASSERT_TRUE(rotated);
  EXPECT_TRUE(rotated->second);
  // Asking again while a next key is pending answers the same pin, with false for "newly created".
  auto again = c->RotateNow();
  EXPECT_EQ(again->first, rotated->first);
  EXPECT_FALSE(again->second);
  // More than 256 linked tills, or a till not among them, confirm nothing.
  std::vector<std::string> many(257, "x");
  // The confirming till is in the list, so only its length, 257 against a limit of 256, can keep
  // the confirmation from counting. The call still succeeds, as it does for the stranger below.
  many[0] = "till-a";
  ASSERT_TRUE(c->ConfirmNext("till-a", rotated->first, many));
  ASSERT_TRUE(c->ConfirmNext("stranger", rotated->first, {"till-a"}));
  EXPECT_FALSE(State().Ready);
  ASSERT_TRUE(c->ConfirmNext("till-a", rotated->first, {"till-a"}));
  EXPECT_TRUE(State().Ready);
  auto p2019 = ParseRFC3339("2019-06-01T00:00:00Z");
  // This start lies years before the next key was created, so the window cannot have ended; the
  // stored Ready flag alone must bring the switch.
  auto s = Start(p2019->time);
  EXPECT_EQ(s->Pin(), rotated->first);
  EXPECT_NE(Log().find("(every linked till confirmed it)"), std::string::npos);
}

TEST_F(Rotation, DamagedFilesAndAnotherMachine) {
  auto c = Start(kStart);
  std::string pin = c->Pin();

  Write("rotation.json", "{not json");
  Start(kStart + kDay);
  EXPECT_NE(Log().find("[LAN TLS] rotation state unreadable, starting over"), std::string::npos);
  // The start replaced the damaged text, so the State() call below reads a usable record again.
  EXPECT_NE(*cv::ReadFile(dir() + "/rotation.json"), "{not json");

  // An unreadable next key is never overwritten: no rotation, by age or by hand.
  Write("next-key.pem", "garbage");
  rotationState old = State();
  // At the next start the key is 1502 days old, past the 1460 that led to a rotation in the first
  // test. Only the unreadable next key can hold it back.
  old.KeyCreatedAt = kStart - 1500 * kDay;
  SetState(old);
  auto s = Start(kStart + 2 * kDay);
  EXPECT_EQ(s->Pin(), pin);
  EXPECT_EQ(s->NextPin(), "");
  EXPECT_EQ(*cv::ReadFile(dir() + "/next-key.pem"), "garbage");
  auto refused = s->RotateNow();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "lantls: a pending next key is unusable; not replacing it");
  fs::remove(dir() + "/next-key.pem");

  // A folder copied to other hardware gets a next key and does not switch at that start.
  auto [source, id] = ReadHostID();
  if (HostTag(HostTagLabel(), source, id).empty()) GTEST_SKIP() << "no host id on this machine";
  rotationState moved = State();
  // Makes the key three days old at the coming start, so its age cannot be what creates the next
  // key.
  moved.KeyCreatedAt = kStart;
  moved.HostID = "machine-id:" + std::string(64, '0');
  SetState(moved);
  auto m = Start(kStart + 3 * kDay);
  EXPECT_EQ(m->Pin(), pin);
  EXPECT_EQ(m->NextPin().size(), 64u);
  // The stored tag is now this machine's, replacing the foreign one written above.
  EXPECT_EQ(State().HostID, HostTag(HostTagLabel(), source, id));
  EXPECT_NE(Log().find("this data directory now runs on different hardware: created the next key"), std::string::npos);
}

TEST(RotationState, KeysInOrderAndLeftOutWhenEmpty) {
  EXPECT_EQ(encodeState({}), "{}");
  rotationState st{.KeyCreatedAt = kStart, .NextPin = "p", .Confirmed = {"a"}, .Ready = true};
  std::string text = encodeState(st);
  EXPECT_TRUE(text.starts_with(R"({"key_created_at":")")) << text;
  // NextCreatedAt lies between NextPin and Confirmed and is unset here, so "confirmed" directly
  // after "next_pin" shows that a zero time is left out. The brace right after "ready" shows the
  // same for SwitchedAt and HostID.
  EXPECT_NE(text.find(R"("next_pin":"p","confirmed":["a"],"ready":true})"), std::string::npos) << text;
}

}  // namespace
}  // namespace cv::lantls
