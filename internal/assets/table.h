#pragma once
// Layout of the generated file table (see cv_embed in cmake/cv.cmake).

namespace cv::assets::internal {

struct Entry {
  const char* path;
  const char* begin;
  const char* end;
};

// Sorted by path; the last entry is all null.
extern const Entry kEntries[];
extern const int kEntryCount;

}  // namespace cv::assets::internal
