#pragma once
// Turns uploaded or downloaded picture bytes into images and images back into
// files. Decoding refuses a picture whose header claims too many pixels before
// any pixel is decoded, and only formats the caller names. Holds no state:
// every function is safe from any number of threads at once.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace cv::imaging {

// 8-bit RGBA with premultiplied alpha, row by row, origin at (0,0).
struct Image {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Pix;  // 4 bytes per pixel
};

// The largest width × height Decode accepts.
inline constexpr int64_t MaxPixels = 6'000'000;
// The longest edge of every stored thumbnail.
inline constexpr int kThumbEdge = 1600;
// Reference pictures for the assistants: small and cheap to send.
inline constexpr int kRefEdge = 160;
inline constexpr int kRefQuality = 70;
inline constexpr int kMaxTileEdge = 1600;

// Decoder format name -> accepted. Only names whose flag is set count.
using FormatSet = std::map<std::string, bool, std::less<>>;
// "png" and "jpeg"; a caller accepts "gif" only by naming it in its own set.
const FormatSet& DefaultFormats();

extern const Error ErrTooManyPixels;  // "image pixel count exceeds limit"
extern const Error ErrTileSize;       // "tile size out of range"
extern const Error ErrNoSubject;      // "no product found in the photo"

struct Decoded {
  Image image;
  std::string format;
};

// The header is read first: an unreadable header returns the decoder's error,
// a format outside the set, a zero side or more pixels than the limit are
// refused before decoding (the last wrapping ErrTooManyPixels).
Result<Decoded> DecodeBoundedFormats(std::string_view bytes, int64_t pixel_limit, const FormatSet& formats);
Result<Decoded> DecodeBounded(std::string_view bytes, int64_t pixel_limit);
Result<Image> Decode(std::string_view bytes);

// Scaled down so that neither side exceeds edge, keeping the aspect ratio;
// an image already within it comes back as it was, without a copy.
Image DownscaleMaxEdge(Image img, int edge);
// Decode, then DownscaleMaxEdge to kThumbEdge.
Result<Image> PrepareThumb(std::string_view bytes);

// The image as PNG bytes (straight alpha, as every PNG reader expects).
Result<std::string> EncodePNG(const Image& img);

// A PNG file written and flushed beside its target under a temporary name
// (mode 0644, missing folders made 0755). Place renames it over the target,
// a step that needs no room on the disk; dropped unplaced, it is removed. A
// file that goes with a database change is staged before the change is
// committed and placed after, so that a change the database refuses leaves
// the file that was there. Belongs to one thread.
class StagedPNG {
 public:
  StagedPNG(StagedPNG&& o) noexcept;
  StagedPNG& operator=(StagedPNG&&) = delete;
  ~StagedPNG();
  // Puts the file in place; a second call does nothing. A failure removes
  // the staged file and leaves the target as it was.
  Status Place();

 private:
  friend Result<StagedPNG> StagePNGFile(std::string_view png, const std::filesystem::path& target);
  friend Result<StagedPNG> StageThumbPNG(const Image& img, const std::filesystem::path& target);
  StagedPNG(std::string tmp, std::string target, std::string what);
  std::string tmp_, target_, what_;
};
// Stages PNG bytes, or an image encoded as PNG, for target. An error leaves
// nothing behind; one of a full disk carries its errno (ENOSPC).
Result<StagedPNG> StagePNGFile(std::string_view png, const std::filesystem::path& target);
Result<StagedPNG> StageThumbPNG(const Image& img, const std::filesystem::path& target);

// PNG bytes as the file at target (mode 0644, missing folders made 0755),
// replacing any file there in one step: written to a temporary file beside
// it, flushed, then renamed over it, so a reader sees the old file or the new
// one, never a part. A failure leaves no temporary file behind and the
// previous file in place.
Status WritePNGFile(std::string_view png, const std::filesystem::path& target);
// The image encoded as PNG and written by WritePNGFile.
Status WriteThumbPNG(const Image& img, const std::filesystem::path& target);

// Decode, DownscaleMaxEdge to kRefEdge, JPEG at kRefQuality. JPEG keeps no
// transparency: fully transparent areas come out black.
Result<std::string> RefJPEG(std::string_view bytes);

struct Colour {
  uint8_t R = 0, G = 0, B = 0, A = 255;
};
// A square tile of the given edge (1..kMaxTileEdge) with the visible subject
// (alpha of 16 or more) scaled to 84 % of the edge and centred; the rest is
// the background colour, or transparent without one.
Result<Image> SquareTile(const Image& img, std::optional<Colour> background, int edge);

}  // namespace cv::imaging
