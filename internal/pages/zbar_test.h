#pragma once
// Test support: reads QR codes back with a real scanner program (zbarimg),
// from a PNG as the browser shows it or from a printed raster image as the
// receipt printer prints it. A code that the scanner cannot read answers an
// error naming why.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/dbtest/fresh_db.h"

namespace cv::pages::testing {

// The text of the one QR code in the image file (any format zbarimg reads).
inline Result<std::string> ScanQRFile(const std::string& path) {
  // What the scanner says besides the code (it looks for a desktop bus it
  // never needs) goes to a file of its own, read only to explain a failure.
  std::string err = path + ".stderr";
  std::string cmd = "zbarimg --quiet --raw -Sdisable -Sqrcode.enable '" + path + "' 2>'" + err + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return Fail(Error("zbarimg: cannot start"));
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (rc != 0) {
    std::ifstream f(err);
    std::string why((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return Fail(Error("zbarimg found no code (status " + std::to_string(rc) + "): " + out + why));
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline Result<std::string> ScanQRBytes(const std::string& bytes, const std::string& ext) {
  dbtest::TempDir dir("cv-zbar");
  std::string path = dir.Join("code." + ext);
  std::ofstream(path, std::ios::binary) << bytes;
  return ScanQRFile(path);
}

// A printed image ('#' black, '.' white rows) as a bitmap with a white quiet
// border, as a scanner would see the paper.
inline Result<std::string> ScanQRRows(const std::vector<std::string>& rows) {
  if (rows.empty()) return Fail(Error("no image rows"));
  const size_t border = 16, w = rows.front().size() + 2 * border, h = rows.size() + 2 * border;
  std::string pbm = "P1\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      bool black = y >= border && y < h - border && x >= border && x < w - border &&
                   rows[y - border][x - border] == '#';
      pbm += black ? "1 " : "0 ";
    }
    pbm += "\n";
  }
  return ScanQRBytes(pbm, "pbm");
}

}  // namespace cv::pages::testing
