#pragma once
// Whether a page of this process is mapped into it now: the present bit of
// /proc/self/pagemap, readable without privileges.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

namespace cv::testsupport {

inline bool PageResident(const void* p) {
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  uint64_t entry = 0;
  const off_t at = static_cast<off_t>(reinterpret_cast<uintptr_t>(p) / page * sizeof entry);
  const bool read = ::pread(fd, &entry, sizeof entry, at) == static_cast<ssize_t>(sizeof entry);
  ::close(fd);
  return !read || (entry >> 63) != 0;
}

}  // namespace cv::testsupport
