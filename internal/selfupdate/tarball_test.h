#pragma once
// Gzip-compressed tar files for tests and benchmarks, written with libarchive:
// regular files with their modes, folders, and the links an extraction must
// pass over.

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

namespace cv::selfupdate::testing {

struct Entry {
  enum Kind { kFile, kDir, kSymlink, kHardlink };
  std::string name;
  std::string bytes;  // a file's content, a link's target
  int mode = 0644;
  Kind kind = kFile;
};

// Writes the entries to path in order; level is gzip's (1 fastest).
inline bool WriteTarGz(const std::string& path, const std::vector<Entry>& entries, int level = 1) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", std::to_string(level).c_str());
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    return false;
  }
  bool ok = true;
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_perm(ae, static_cast<mode_t>(e.mode));
    switch (e.kind) {
      case Entry::kFile:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.bytes.size()));
        break;
      case Entry::kDir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        break;
      case Entry::kSymlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.bytes.c_str());
        break;
      case Entry::kHardlink:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.bytes.c_str());
        break;
    }
    ok = archive_write_header(a, ae) == ARCHIVE_OK && ok;
    if (e.kind == Entry::kFile && !e.bytes.empty()) {
      ok = archive_write_data(a, e.bytes.data(), e.bytes.size()) == static_cast<la_ssize_t>(e.bytes.size()) && ok;
    }
    archive_entry_free(ae);
  }
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

}  // namespace cv::selfupdate::testing
