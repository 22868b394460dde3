/*
 * Draws ids from the three makers and checks their text form, the time order of the version 7
 * ones, and that a forked child does not repeat its parent's pooled bytes; random hex is checked
 * for length and digits.
 */
#include "internal/db/uuid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <re2/re2.h>

namespace cv::db {
namespace {

// Joins the first 12 hex digits around the dash at index 8: the 48-bit millisecond time, which
// only a time-ordered id carries.
int64_t unixMillisOf(const std::string& id) {
  std::string hex = id.substr(0, 8) + id.substr(9, 4);
  return static_cast<int64_t>(std::stoull(hex, nullptr, 16));
}

TEST(UUIDs, TextFormVersionAndVariant) {
  struct Case {
    const char* name;
    Result<std::string> (*make)();
    char version;
  };
  for (const Case& c : {Case{"random", NewUUID, '4'}, Case{"pooled random", NewPooledUUID, '4'},
                      Case{"time-ordered", NewOrderedUUID, '7'}}) {
    std::set<std::string> seen;
    // A 640-byte pool yields 40 pooled ids of 16 bytes, so 2000 of them cross about 50 refills.
    for (int i = 0; i < 2000; ++i) {
      auto id = c.make();
      ASSERT_TRUE(id) << c.name;
      ASSERT_TRUE(RE2::FullMatch(*id, "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
          << c.name << ": " << *id;
      EXPECT_EQ((*id)[14], c.version) << c.name << ": " << *id;
      EXPECT_TRUE(seen.insert(*id).second) << c.name << ": drawn twice: " << *id;
    }
  }
}

TEST(UUIDs, OrderedIdsCarryTheTimeAndSortByIt) {
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before = now();
  auto first = NewOrderedUUID();
  // Ids of the same millisecond sort by their random bits, so the clock must move on between the
  // two.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  auto second = NewOrderedUUID();
  const int64_t after = now();
  ASSERT_TRUE(first && second);
  EXPECT_GE(unixMillisOf(*first), before);
  EXPECT_LE(unixMillisOf(*second), after);
  EXPECT_LT(*first, *second) << "a later id sorts after an earlier one";
}

// A process forked after its parent drew an id draws ids of its own, not the
// ones its parent draws next, from either maker that draws from the pool.
TEST(UUIDs, AForkedChildDrawsOtherPooledIdsThanItsParent) {
  struct Case {
    const char* name;
    Result<std::string> (*make)();
    size_t random_from;  // where the id's random digits start
  };
  // Comparing time-ordered ids from index 19 leaves out the timestamp, which could differ between
  // the processes and hide a repeated tail.
  for (const Case& c : {Case{"time-ordered", NewOrderedUUID, 19}, Case{"pooled random", NewPooledUUID, 0}}) {
    SCOPED_TRACE(c.name);
    // Fills this thread's pool before the fork, so the child inherits unused bytes it must not
    // hand out.
    ASSERT_TRUE(c.make());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto id = c.make();
      std::string out = id ? *id : std::string();
      // What arrived is what the reads after it check.
      (void)!::write(fds[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    auto mine = c.make();
    ASSERT_TRUE(mine);
    std::string theirs(64, '\0');
    ssize_t n = ::read(fds[0], theirs.data(), theirs.size());
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that got no id writes nothing, and the read then returns 0 instead of 36.
    ASSERT_EQ(n, 36);
    theirs.resize(36);
    EXPECT_NE(theirs.substr(c.random_from), mine->substr(c.random_from)) << "the random part repeats in the child";
  }
}

TEST(RandomHex, TwoLowerCaseDigitsPerByteNeverRepeated) {
  for (size_t bytes : {size_t{0}, size_t{1}, size_t{16}, size_t{33}}) {
    SCOPED_TRACE(bytes);
    auto a = RandomHex(bytes);
    auto b = RandomHex(bytes);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 2 * bytes);
    EXPECT_TRUE(RE2::FullMatch(*a, "[0-9a-f]*")) << *a;
    // Two draws of one byte match once in 256 times, and two of none always do.
    if (bytes >= 16) {
      EXPECT_NE(*a, *b);
    }
  }
}

}  // namespace
}  // namespace cv::db
