/*
 * Reads the first few bytes of an upload, rewinds it and compares them with fixed file signatures,
 * so whatever reads the upload next starts at its first byte.
 */
#include "catimport/importparse/sniff.h"

#include <string_view>

namespace cv::importparse {

namespace {

template <size_t N>
Result<std::string> sniff(upload::ReadSeeker& upload) {
  std::string head(N, '\0');
  auto n = upload::ReadFull(upload, std::span<char>(head.data(), N));
  if (!n) return Fail(Wrap(n.error(), "read upload header"));
  // A file shorter than N bytes leaves a shorter head, which can equal no signature of length N.
  head.resize(*n);
  if (auto st = upload.Seek(0); !st) return Fail(Wrap(st.error(), "reset upload after sniff"));
  return head;
}

}  // namespace

Result<bool> sniffZipUpload(upload::ReadSeeker& upload) {
  auto head = sniff<4>(upload);
  if (!head) return Fail(head.error());
  return *head == std::string_view("PK\x03\x04", 4) || *head == std::string_view("PK\x05\x06", 4);
}

Result<bool> sniffLegacyXLSUpload(upload::ReadSeeker& upload) {
  auto head = sniff<8>(upload);
  if (!head) return Fail(head.error());
  return *head == std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
}

}  // namespace cv::importparse
