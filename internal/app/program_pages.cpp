#include "internal/app/program_pages.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

namespace cv::app {

namespace {

// A debugger's breakpoints live in private copies of the code's pages,
// which dropping would lose.
bool Traced() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("TracerPid:")) return line.find_first_not_of("0 \t", 10) != std::string::npos;
  }
  return false;
}

struct Released {
  uintptr_t page = 0;
  size_t bytes = 0;
};

int ReleaseFirstObject(dl_phdr_info* info, size_t, void* out) {
  auto& r = *static_cast<Released*>(out);
  // The pages the loader wrote (relocations) before it made them read-only.
  uintptr_t relro_lo = 0, relro_hi = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_GNU_RELRO) {
      relro_lo = info->dlpi_addr + ph.p_vaddr;
      relro_hi = relro_lo + ph.p_memsz;
    }
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0 || ph.p_memsz != ph.p_filesz) continue;
    // Only the pages wholly inside the part: its ends share theirs with the
    // parts beside it.
    uintptr_t lo = info->dlpi_addr + ph.p_vaddr, hi = lo + ph.p_memsz;
    if (relro_hi > lo && relro_lo < hi) continue;
    lo = (lo + r.page - 1) / r.page * r.page;
    hi = hi / r.page * r.page;
    // Failing is harmless: the pages merely stay resident.
    if (hi > lo && ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED) == 0) r.bytes += hi - lo;
  }
  return 1;  // the first object is the program itself
}

}  // namespace

size_t ReleaseProgramPages() {
  if (Traced()) return 0;
  Released r{.page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE))};
  ::dl_iterate_phdr(&ReleaseFirstObject, &r);
  return r.bytes;
}

}  // namespace cv::app
