#include "internal/app/program_pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>

#include "tests/support/resident_page.h"

namespace cv::app {
namespace {

bool Resident(const void* p) { return testsupport::PageResident(p); }

// 512 KB of read-only data in the program's file, far larger than the span
// the system maps around a touched page.
constexpr std::array<uint32_t, 131072> MakeTable() {
  std::array<uint32_t, 131072> t{};
  for (uint32_t i = 0; i < t.size(); ++i) t[i] = i * 2654435761u + 1;
  return t;
}
constexpr std::array<uint32_t, 131072> kTable = MakeTable();

uint64_t Sum(const std::array<uint32_t, 131072>& t) {
  uint64_t sum = 0;
  for (size_t i = 0; i < t.size(); ++i) sum += static_cast<const volatile uint32_t&>(t[i]);
  return sum;
}

// Written at run time: a global the program sets, and a table of pointers
// the loader relocated before it made the table read-only.
int set_at_run_time = 0;
const char* const kRelocated[] = {"cash", "card", "voucher"};

// The system may map the program's file in 2 MB pieces, and then a read of
// anything in the piece (a string the release itself reads) maps the whole
// piece back at once. The table's own pages are kept to small pages, so that
// what they show is the release.
void KeepToSmallPages(const void* p, size_t size) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t lo = (reinterpret_cast<uintptr_t>(p) + page - 1) / page * page;
  const uintptr_t hi = (reinterpret_cast<uintptr_t>(p) + size) / page * page;
  ASSERT_EQ(::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_NOHUGEPAGE), 0);
}

TEST(ReleaseProgramPages, ReadOnlyPagesLeaveAndReadBackTheSameWrittenOnesStay) {
  KeepToSmallPages(kTable.data(), sizeof kTable);
  const uint64_t expected = Sum(kTable);
  const void* middle = &kTable[kTable.size() / 2];
  ASSERT_TRUE(Resident(middle));
  set_at_run_time = 42;

  EXPECT_GT(ReleaseProgramPages(), sizeof kTable);
  // Another thread of the process running code near the table can map the
  // page back at once; what counts is that the release takes it out, seen
  // at least once over repeated releases.
  bool left = !Resident(middle);
  for (int i = 0; i < 200 && !left; ++i) {
    ReleaseProgramPages();
    left = !Resident(middle);
  }
  EXPECT_TRUE(left) << "a read-only page read before stays mapped";

  EXPECT_EQ(Sum(kTable), expected) << "read again, the same bytes";
  EXPECT_TRUE(Resident(middle));
  EXPECT_EQ(set_at_run_time, 42);
  const volatile auto* names = kRelocated;
  EXPECT_EQ(std::string(names[0]) + names[1] + names[2], "cashcardvoucher");
  // Once more, with the code that runs it mapped back between.
  EXPECT_GT(ReleaseProgramPages(), 0u);
  EXPECT_EQ(Sum(kTable), expected);
}

}  // namespace
}  // namespace cv::app
