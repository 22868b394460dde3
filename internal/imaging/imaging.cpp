/*
 * Turns PNG or JPEG bytes into 8-bit RGBA images, resizes them, and writes PNG files or JPEG
 * bytes. Decoding goes through decodeRaw, which checks signature, header and pixel limit before it
 * decodes and then premultiplies the colours. The resizing and tile code relies on that
 * premultiplied form, and EncodePNG undoes it on the way out. Files are written in two steps: a
 * temporary file is staged next to the target, then StagedPNG renames it into place or removes it
 * when dropped.
 */
#include "internal/imaging/imaging.h"

#include <fcntl.h>
#include <stb_image.h>
#include <stb_image_write.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "internal/base/oserror.h"
#include "internal/base/text.h"

namespace cv::imaging {

// These errors are fixed objects so that callers can compare against them; the pixel limit message
// carries the first as its cause because its own text varies with the numbers.
const Error ErrTooManyPixels("image pixel count exceeds limit");
const Error ErrTileSize("tile size out of range");
const Error ErrNoSubject("no product found in the photo");

namespace {

// 4096 on the 16-bit scale: 8-bit alpha 16 and above.
constexpr int kSubjectAlpha8 = 16;
// Part of the tile's edge that the longer side of the subject fills: an edge of 100 gives 84, with
// 8 left on either side.
constexpr double kSubjectShare = 0.84;

const stbi_uc* bytesOf(std::string_view data) { return reinterpret_cast<const stbi_uc*>(data.data()); }

// The decoder that would read the bytes, by signature; "" for none.
std::string_view sniff(std::string_view data) {
  if (data.starts_with("\x89PNG\r\n\x1A\n")) return "png";
  if (data.starts_with("\xFF\xD8\xFF")) return "jpeg";
  // GIF is recognised although the default set lacks it, so that the refusal can name the format
  // instead of calling it unknown.
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "gif";
  return "";
}

bool accepted(const FormatSet& set, std::string_view name) {
  // An entry set to false counts the same as no entry.
  auto it = set.find(name);
  return it != set.end() && it->second;
}

Error unsupported(std::string_view format, const FormatSet& set) {
  std::vector<std::string> names;
  for (const auto& [name, on] : set) {
    if (on) names.push_back(name);
  }
  // Sorted so that the message doesn't depend on the order of the set: the defaults give "jpeg,
  // png".
  std::sort(names.begin(), names.end());
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
  return Errorf("unsupported image format {} (accepted: {})", Quote(format), list);
}

int errnoNow() { return errno; }

// The errno stays with the error, so a caller can tell a full disk.
Error sysError(int err) { return Error(std::strerror(err)).WithDetail(Errno{err}); }

int roundedSide(double v) {
  long r = std::lround(v);
  // A very thin picture keeps at least one pixel: 3000x1 shrunk to an edge of 100 works out at
  // 0.03 high and becomes 1.
  if (r < 1) return 1;
  return r > INT_MAX ? INT_MAX : static_cast<int>(r);
}

uint8_t clampByte(double v) {
  if (!(v > 0)) return 0;  // also NaN
  if (v >= 255) return 255;
  return static_cast<uint8_t>(std::lround(v));
}

// Premultiplied pixels keep every colour value at or below alpha.
void tidyPremultiplied(uint8_t* px) {
  // Sharpening can lift a colour above its alpha, for instance 103 at alpha 100, which is cut back
  // to 100. Blending relies on this to stay within a byte.
  for (int c = 0; c < 3; ++c) px[c] = std::min(px[c], px[3]);
}

// Straight alpha again, for the PNG file.
std::vector<uint8_t> unpremultiplied(const Image& img) {
  std::vector<uint8_t> out(img.Pix.size());
  for (size_t i = 0; i + 3 < img.Pix.size(); i += 4) {
    uint8_t a = img.Pix[i + 3];
    out[i + 3] = a;
    for (int c = 0; c < 3; ++c) {
      // Rounded division: 50 at alpha 100 becomes (12750 + 50) / 100 = 128. Alpha 0 has no colour
      // to recover and must not be divided by, and the cap at 255 catches a colour larger than its
      // alpha.
      out[i + c] = a == 0 ? 0 : static_cast<uint8_t>(std::min(255, (img.Pix[i + c] * 255 + a / 2) / a));
    }
  }
  return out;
}

void appendTo(void* sink, void* data, int size) {
  // The stb writers may hand over their output in several pieces, so this appends and never
  // replaces.
  static_cast<std::string*>(sink)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

double catmullRom(double t) {
  t = std::fabs(t);
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  if (t < 2) return ((-0.5 * t + 2.5) * t - 4) * t + 2;
  return 0;
}

// One output position's source taps along an axis: the kernel widens by the
// reduction factor when shrinking, so every source pixel contributes.
struct Taps {
  // Position in the whole image, not in the cropped box; the weights belong to the pixels that
  // follow from here.
  int first = 0;
  std::vector<double> weights;
};

std::vector<Taps> axisTaps(int src_from, int src_len, int dst_len) {
  std::vector<Taps> out(static_cast<size_t>(dst_len));
  const double scale = static_cast<double>(src_len) / dst_len;
  const double widen = std::max(1.0, scale);
  const double support = 2 * widen;
  for (int d = 0; d < dst_len; ++d) {
    // Aligns pixel centres, not corners. Going from 4 pixels to 2, the first output pixel sits at
    // 0.5, halfway between source pixels 0 and 1.
    double centre = (d + 0.5) * scale - 0.5;
    // The +1 here and the -1 below leave out pixels exactly at the edge of the kernel, where the
    // weight is 0. Clamping keeps the taps inside the box, so nothing outside it bleeds in.
    int lo = std::max(0, static_cast<int>(std::floor(centre - support)) + 1);
    int hi = std::min(src_len - 1, static_cast<int>(std::ceil(centre + support)) - 1);
    Taps& t = out[static_cast<size_t>(d)];
    t.first = src_from + lo;
    double sum = 0;
    for (int s = lo; s <= hi; ++s) {
      double wgt = catmullRom((s - centre) / widen);
      t.weights.push_back(wgt);
      sum += wgt;
    }
    if (t.weights.empty()) {
      t.first = src_from + std::clamp(static_cast<int>(std::lround(centre)), 0, src_len - 1);
      t.weights.push_back(1);
      sum = 1;
    }
    // Makes the weights add up to 1, or flat areas would change brightness. In the 4 to 2 example
    // the first position has four taps with a sum of about 1.89, because the box cuts off the
    // kernel's left part.
    for (double& wgt : t.weights) wgt /= sum;
  }
  return out;
}

}  // namespace

const FormatSet& DefaultFormats() {
  static const FormatSet set{{"png", true}, {"jpeg", true}};
  return set;
}

namespace {

using StbPixels = std::unique_ptr<stbi_uc, decltype(&stbi_image_free)>;

// Decoded premultiplied RGBA in the decoder's own buffer.
struct Raw {
  // Memory from stb has to go back through stbi_image_free, hence the deleter.
  StbPixels px{nullptr, stbi_image_free};
  int w = 0;
  int h = 0;
  std::string_view format;
  // The cast comes first so that the product is worked out in size_t and not in int.
  size_t size() const { return static_cast<size_t>(w) * h * 4; }
};

Result<Raw> decodeRaw(std::string_view bytes, int64_t pixel_limit, const FormatSet& formats) {
  std::string_view format = sniff(bytes);
  if (format.empty()) return Fail(Error("image: unknown format"));
  // stb takes the length as an int, so longer input has to be turned away before the cast.
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return Fail(Errorf("{}: data too large", format));
  const int len = static_cast<int>(bytes.size());
  int w = 0, h = 0, channels = 0;
  // Reads only the header, so the size can be judged before memory for the pixels is taken. A
  // small file can declare a huge picture.
  if (!stbi_info_from_memory(bytesOf(bytes), len, &w, &h, &channels)) {
    return Fail(Errorf("{}: {}", format, stbi_failure_reason()));
  }
  if (!accepted(formats, format)) return Fail(unsupported(format, formats));
  if (w <= 0 || h <= 0) return Fail(Errorf("invalid image dimensions {}x{}", w, h));
  // Widened before multiplying, as two int sides can exceed an int. A count equal to the limit is
  // still allowed.
  const int64_t pixels = int64_t{w} * h;
  if (pixels > pixel_limit) {
    return Fail(Errorw(fmt::format("{}: {}x{} ({} px) exceed the {} px limit", ErrTooManyPixels.message(), w, h,
                                   pixels, pixel_limit),
                       {ErrTooManyPixels}));
  }
  int dw = 0, dh = 0;
  // The last argument asks for four channels whatever the file has, so a JPEG comes out with alpha
  // 255.
  Raw raw{.px = StbPixels(stbi_load_from_memory(bytesOf(bytes), len, &dw, &dh, &channels, 4), stbi_image_free),
          .w = w,
          .h = h,
          .format = format};
  if (!raw.px) return Fail(Errorf("{}: {}", format, stbi_failure_reason()));
  // The loops below and the callers index with the header's size, so the buffer must have exactly
  // that size.
  if (dw != w || dh != h) return Fail(Errorf("{}: decoded size {}x{} differs from its header", format, dw, dh));
  if (!accepted(formats, format)) return Fail(unsupported(format, formats));
  uint8_t* pix = raw.px.get();
  for (size_t i = 0, n = raw.size(); i < n; i += 4) {
    const unsigned a = pix[i + 3];
    // Opaque pixels would come out unchanged, so they are skipped.
    if (a == 255) continue;
    // Rounded: 200 at alpha 128 becomes (25600 + 127) / 255 = 100. Even 255 ends up no higher than
    // alpha.
    for (int c = 0; c < 3; ++c) pix[i + c] = static_cast<uint8_t>((pix[i + c] * a + 127) / 255);
  }
  return raw;
}

// Bilinear, so that neither side exceeds edge; the caller has checked that
// one side does.
Image downscale(const uint8_t* src, int w, int h, int edge) {
  edge = std::max(edge, 1);
  int nw = edge, nh = edge;
  // The longer side becomes the edge and the other follows in proportion: 4000x3000 with edge 100
  // gives 100x75.
  if (h > w) {
    nw = roundedSide(static_cast<double>(w) * edge / h);
  } else {
    nh = roundedSide(static_cast<double>(h) * edge / w);
  }
  Image out{.Width = nw, .Height = nh, .Pix = std::vector<uint8_t>(static_cast<size_t>(nw) * nh * 4, 0)};
  const double sx = static_cast<double>(w) / nw, sy = static_cast<double>(h) / nh;
  for (int y = 0; y < nh; ++y) {
    // Clamped so that the border pixels repeat instead of being read past. An output pixel blends
    // at most four source pixels, however strong the reduction.
    double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, static_cast<double>(h - 1));
    int y0 = static_cast<int>(fy);
    int y1 = std::min(y0 + 1, h - 1);
    double ty = fy - y0;
    for (int x = 0; x < nw; ++x) {
      double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, static_cast<double>(w - 1));
      int x0 = static_cast<int>(fx);
      int x1 = std::min(x0 + 1, w - 1);
      double tx = fx - x0;
      auto at = [&](int px, int py, int c) { return static_cast<double>(src[(static_cast<size_t>(py) * w + px) * 4 + c]); };
      uint8_t* dst = &out.Pix[(static_cast<size_t>(y) * nw + x) * 4];
      for (int c = 0; c < 4; ++c) {
        double top = at(x0, y0, c) * (1 - tx) + at(x1, y0, c) * tx;
        double bottom = at(x0, y1, c) * (1 - tx) + at(x1, y1, c) * tx;
        dst[c] = clampByte(top * (1 - ty) + bottom * ty);
      }
      tidyPremultiplied(dst);
    }
  }
  return out;
}

}  // namespace

Result<Decoded> DecodeBoundedFormats(std::string_view bytes, int64_t pixel_limit, const FormatSet& formats) {
  auto raw = decodeRaw(bytes, pixel_limit, formats);
  if (!raw) return Fail(raw.error());
  Decoded out{.image = {.Width = raw->w, .Height = raw->h}, .format = std::string(raw->format)};
  // Copies the pixels out, because the decoder's buffer is freed together with raw when this
  // returns.
  out.image.Pix.assign(raw->px.get(), raw->px.get() + raw->size());
  return out;
}

Result<Decoded> DecodeBounded(std::string_view bytes, int64_t pixel_limit) {
  return DecodeBoundedFormats(bytes, pixel_limit, DefaultFormats());
}

Result<Image> Decode(std::string_view bytes) {
  auto d = DecodeBounded(bytes, MaxPixels);
  if (!d) return Fail(d.error());
  return std::move(d->image);
}

Image DownscaleMaxEdge(Image img, int edge) {
  // Pictures are never enlarged: one that already fits comes back as it was passed in.
  if (edge >= img.Width && edge >= img.Height) return img;
  return downscale(img.Pix.data(), img.Width, img.Height, edge);
}

Result<Image> PrepareThumb(std::string_view bytes) {
  // Scaled straight from the decoder's buffer: a photo's full-size pixels
  // are some tens of megabytes, not worth a second copy.
  auto raw = decodeRaw(bytes, MaxPixels, DefaultFormats());
  if (!raw) return Fail(raw.error());
  // The same test as in DownscaleMaxEdge. A small picture still has to be copied, since the buffer
  // doesn't outlive this call.
  if (kThumbEdge >= raw->w && kThumbEdge >= raw->h) {
    Image img{.Width = raw->w, .Height = raw->h};
    img.Pix.assign(raw->px.get(), raw->px.get() + raw->size());
    return img;
  }
  return downscale(raw->px.get(), raw->w, raw->h, kThumbEdge);
}

Result<std::string> EncodePNG(const Image& img) {
  std::string png;
  // The encoder gets a bare pointer and reads width x height x 4 bytes, so a buffer of another
  // size must not get that far.
  if (img.Width <= 0 || img.Height <= 0 || img.Pix.size() != static_cast<size_t>(img.Width) * img.Height * 4) {
    return Fail(Error("png encoder failed"));
  }
  // PNG stores colours that aren't multiplied by alpha.
  std::vector<uint8_t> straight = unpremultiplied(img);
  if (!stbi_write_png_to_func(appendTo, &png, img.Width, img.Height, 4, straight.data(), img.Width * 4)) {
    return Fail(Error("png encoder failed"));
  }
  return png;
}

namespace {

// StagePNGFile's temporary file, its errors naming what was written ("thumb
// dir: ...").
Result<std::string> stagePNG(std::string_view png, const std::filesystem::path& target, std::string_view what) {
  const std::string w(what);
  std::filesystem::path dir = target.parent_path();
  // A bare file name has no parent, and the steps below need a folder to work with.
  if (dir.empty()) dir = ".";
  // Each missing parent made with 0755, as the folders the static route serves.
  std::filesystem::path made;
  for (const auto& part : dir) {
    made /= part;
    // A folder that is already there is fine, which also covers "/" at the start of an absolute
    // path and another process making it at the same time.
    if (::mkdir(made.c_str(), 0755) != 0 && errnoNow() != EEXIST) {
      return Fail(Wrap(sysError(errnoNow()), w + " dir"));
    }
  }
  // EEXIST is also reported for a plain file of that name, so the result is checked once more.
  if (struct stat st{}; ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(Wrap(Error("not a folder"), w + " dir"));
  }
  // In the target's own folder, because a rename is only possible within one file system.
  std::string tmpl = (dir / ".cv-XXXXXX.png").string();
  // Replaces the six X in tmpl with a name that isn't taken; the 4 is the length of ".png", which
  // stays. The path can be copied only after this call.
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return Fail(Wrap(sysError(errnoNow()), w + " temp"));
  const std::string tmp = tmpl;
  // Callers build the error before calling this, so that unlink can't change the errno they
  // report.
  auto drop = [&](Error e, std::string_view step) {
    ::unlink(tmp.c_str());
    return Fail(Wrap(e, w + " " + std::string(step)));
  };
  for (size_t off = 0; off < png.size();) {
    ssize_t n = ::write(fd, png.data() + off, png.size() - off);
    // A signal may interrupt the write before any byte is out; the same piece is then tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing counts as a full disk, or the loop would never end. The errno
      // is read before close can overwrite it.
      Error e = sysError(n < 0 ? errnoNow() : ENOSPC);
      ::close(fd);
      return drop(e, "write");
    }
    off += static_cast<size_t>(n);
  }
  // The data has to be on disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd) != 0) {
    Error e = sysError(errnoNow());
    ::close(fd);
    return drop(e, "close");
  }
  // Some write errors only show up on closing, so this result counts as well.
  if (::close(fd) != 0) return drop(sysError(errnoNow()), "close");
  // mkstemps makes the file readable by its owner alone; this opens it to other readers before it
  // gets its final name.
  if (::chmod(tmp.c_str(), 0644) != 0) return drop(sysError(errnoNow()), "chmod");
  return tmp;
}

}  // namespace

StagedPNG::StagedPNG(std::string tmp, std::string target, std::string what)
    : tmp_(std::move(tmp)), target_(std::move(target)), what_(std::move(what)) {}

// The source's tmp_ has to be emptied for certain, which a plain move doesn't promise; otherwise
// its destructor would delete the file that now belongs to the new object.
StagedPNG::StagedPNG(StagedPNG&& o) noexcept
    : tmp_(std::exchange(o.tmp_, {})), target_(std::move(o.target_)), what_(std::move(o.what_)) {}

StagedPNG::~StagedPNG() {
  // Dropping a staged file without placing it removes the temporary file and leaves the target as
  // it was.
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Status StagedPNG::Place() {
  // Nothing left to place: a second call, or one on a moved-from object, succeeds without doing
  // anything.
  if (tmp_.empty()) return Ok();
  // Given up before the rename, so the destructor has nothing to delete whichever way it ends.
  const std::string tmp = std::exchange(tmp_, {});
  // Replaces an existing target in one step: readers see the old file or the new one, never half
  // of it.
  if (::rename(tmp.c_str(), target_.c_str()) != 0) {
    Error e = sysError(errnoNow());
    ::unlink(tmp.c_str());
    return Fail(Wrap(e, what_ + " rename"));
  }
  return Ok();
}

Result<StagedPNG> StagePNGFile(std::string_view png, const std::filesystem::path& target) {
  auto tmp = stagePNG(png, target, "png");
  if (!tmp) return Fail(tmp.error());
  return StagedPNG(std::move(*tmp), target.string(), "png");
}

Result<StagedPNG> StageThumbPNG(const Image& img, const std::filesystem::path& target) {
  // Encoded first, so a failure here leaves neither folder nor temporary file behind.
  auto encoded = EncodePNG(img);
  if (!encoded) return Fail(Wrap(encoded.error(), "thumb encode"));
  auto tmp = stagePNG(*encoded, target, "thumb");
  if (!tmp) return Fail(tmp.error());
  return StagedPNG(std::move(*tmp), target.string(), "thumb");
}

Status WritePNGFile(std::string_view png, const std::filesystem::path& target) {
  auto staged = StagePNGFile(png, target);
  if (!staged) return Fail(staged.error());
  return staged->Place();
}

Status WriteThumbPNG(const Image& img, const std::filesystem::path& target) {
  auto staged = StageThumbPNG(img, target);
  if (!staged) return Fail(staged.error());
  return staged->Place();
}

Result<std::string> RefJPEG(std::string_view bytes) {
  auto img = Decode(bytes);
  if (!img) return Fail(img.error());
  Image small = DownscaleMaxEdge(std::move(*img), kRefEdge);
  std::vector<uint8_t> rgb;
  rgb.reserve(static_cast<size_t>(small.Width) * small.Height * 3);
  // JPEG has no alpha. Dropping it from premultiplied pixels has the effect of a black background:
  // 200 at alpha 128 is stored as 100 and comes out as 100, and clear pixels turn black.
  for (size_t i = 0; i + 3 < small.Pix.size(); i += 4) rgb.insert(rgb.end(), &small.Pix[i], &small.Pix[i] + 3);
  std::string out;
  if (!stbi_write_jpg_to_func(appendTo, &out, small.Width, small.Height, 3, rgb.data(), kRefQuality)) {
    return Fail(Error("jpeg encode: encoder failed"));
  }
  return out;
}

Result<Image> SquareTile(const Image& img, std::optional<Colour> background, int edge) {
  if (edge < 1 || edge > kMaxTileEdge) return Fail(ErrTileSize);
  // Starts as an impossible box that the first subject pixel replaces. The right and bottom ends
  // are exclusive, so the sizes below are plain differences.
  int x0 = INT_MAX, y0 = INT_MAX, x1 = -1, y1 = -1;
  for (int y = 0; y < img.Height; ++y) {
    for (int x = 0; x < img.Width; ++x) {
      // Alpha 15 is passed over and 16 counts, so a faint haze around the product doesn't stretch
      // the box.
      if (img.Pix[(static_cast<size_t>(y) * img.Width + x) * 4 + 3] < kSubjectAlpha8) continue;
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x + 1);
      y1 = std::max(y1, y + 1);
    }
  }
  if (x1 < 0) return Fail(ErrNoSubject);
  const int bw = x1 - x0, bh = y1 - y0;
  // The box is scaled to this length both up and down. For an edge of 512 it is 430, and a 200x400
  // box becomes 215x430.
  const int longest = roundedSide(kSubjectShare * edge);
  int dw = longest, dh = longest;
  if (bh > bw) {
    dw = roundedSide(static_cast<double>(bw) * longest / bh);
  } else {
    dh = roundedSide(static_cast<double>(bh) * longest / bw);
  }

  // All zero is fully transparent, which is what remains when no background is given.
  Image out{.Width = edge, .Height = edge, .Pix = std::vector<uint8_t>(static_cast<size_t>(edge) * edge * 4, 0)};
  if (background) {
    const Colour c = *background;
    // Stored premultiplied like every other image here.
    std::array<uint8_t, 4> px{static_cast<uint8_t>((c.R * c.A + 127) / 255),
                              static_cast<uint8_t>((c.G * c.A + 127) / 255),
                              static_cast<uint8_t>((c.B * c.A + 127) / 255), c.A};
    for (size_t i = 0; i < out.Pix.size(); i += 4) std::copy(px.begin(), px.end(), out.Pix.begin() + i);
  }
  // For 215x430 in a tile of 512 this gives 148 and 41; an odd spare pixel goes to the right or
  // the bottom.
  const int left = (edge - dw) / 2, top = (edge - dh) / 2;

  // Separable: rows of the box first, then columns.
  auto tx = axisTaps(x0, bw, dw);
  auto ty = axisTaps(y0, bh, dh);
  // Kept as doubles because the first pass can give values below 0 or above 255; they are rounded
  // and clamped just once, after the second.
  std::vector<double> rows(static_cast<size_t>(bh) * dw * 4, 0.0);
  for (int y = 0; y < bh; ++y) {
    const uint8_t* src = &img.Pix[static_cast<size_t>(y0 + y) * img.Width * 4];
    for (int x = 0; x < dw; ++x) {
      const Taps& t = tx[static_cast<size_t>(x)];
      double* acc = &rows[(static_cast<size_t>(y) * dw + x) * 4];
      for (size_t k = 0; k < t.weights.size(); ++k) {
        // Starts from column 0 of the image row, as t.first already includes x0.
        const uint8_t* p = src + static_cast<size_t>(t.first + static_cast<int>(k)) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += p[c] * t.weights[k];
      }
    }
  }
  for (int y = 0; y < dh; ++y) {
    const Taps& t = ty[static_cast<size_t>(y)];
    for (int x = 0; x < dw; ++x) {
      double v[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < t.weights.size(); ++k) {
        // The buffer starts at the top of the box while t.first counts from the top of the image,
        // so y0 is taken off again.
        const double* p = &rows[(static_cast<size_t>(t.first - y0 + static_cast<int>(k)) * dw + x) * 4];
        for (int c = 0; c < 4; ++c) v[c] += p[c] * t.weights[k];
      }
      uint8_t src[4];
      for (int c = 0; c < 4; ++c) src[c] = clampByte(v[c]);
      tidyPremultiplied(src);
      uint8_t* dst = &out.Pix[(static_cast<size_t>(top + y) * edge + left + x) * 4];
      const unsigned keep = 255u - src[3];
      // Puts the subject over the background: colour 100 at alpha 128 over opaque white gives 100
      // + 127 = 227. The sum can't pass 255, because src is no larger than its alpha and the rest
      // is at most 255 minus that alpha.
      for (int c = 0; c < 4; ++c) dst[c] = static_cast<uint8_t>(src[c] + (dst[c] * keep + 127) / 255);
    }
  }
  return out;
}

}  // namespace cv::imaging
