#include "internal/dbtest/fresh_db.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace cv::dbtest {
namespace {

// Runs child in a forked process that then exits normally; the text it
// wrote to the pipe, and its exit status.
template <class F>
std::pair<std::string, int> inChild(F child) {
  int fds[2];
  if (::pipe(fds) != 0) return {"", -1};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string said = child();
    // A short write shows in the parent as a wrong text.
    (void)!::write(fds[1], said.data(), said.size());
    ::close(fds[1]);
    std::exit(0);  // the exit a program ends with, its exit handlers included
  }
  ::close(fds[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {said, status};
}

// Held here, so that the leak checker sees it reachable to the end.
FreshDB* kept = nullptr;

TEST(TempDir, AFolderKeptToTheProgramsEndGoesWhenItExits) {
  // A fixture made once and never destroyed, as a benchmark keeps its shop.
  auto [path, status] = inChild([] {
    kept = FreshDB::MustMake().release();
    return kept->dir();
  });
  ASSERT_EQ(status, 0);
  ASSERT_FALSE(path.empty());
  EXPECT_FALSE(std::filesystem::exists(path)) << path << " was left behind";
}

TEST(TempDir, AForkedChildThatExitsLeavesItsParentsFolders) {
  TempDir mine;
  auto [said, status] = inChild([] { return std::string("done"); });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(said, "done");
  EXPECT_TRUE(std::filesystem::exists(mine.path())) << "the child's exit removed its parent's folder";
}

}  // namespace
}  // namespace cv::dbtest
