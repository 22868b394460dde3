#pragma once
// The layout of item pictures under the data folder, served to browsers as
// static files under "/public/assets/items/":
//
//   public/assets/items/<item>/thumb.png                    the item's photo
//   public/assets/items/<item>/variants/<variant>/thumb.png a variant's photo
//   public/assets/items/<item>/ai_ref/<nanoseconds>.png     reference pictures
//
// Only identifiers that pass ValidID are ever joined into a path. Reference
// pictures are published under names no other writer can take, so any number
// of threads may store and read at once; only the newest five are kept.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::imaging {
struct Image;
}

namespace cv::itemimages {

extern const Error ErrNoSuchImage;  // "itemimages: no such image"
extern const Error ErrInvalidRef;   // "itemimages: invalid item id or role"

// A picture file above this size is never read.
inline constexpr int64_t kMaxFileBytes = 16'777'216;
// Reference pictures left after each store.
inline constexpr size_t kKeepAIRefs = 5;

// Whether the identifier may name a folder of its own on every platform the
// till's files travel to: 1 to 128 bytes; no "/", "\", "." or ":"; no control
// byte; not ending in a space; not a reserved device name (con, prn, aux, nul,
// com0-9, lpt0-9, any case).
bool ValidID(std::string_view id);

// "<data>/public/assets/items".
std::string AssetDir();
// The item's folder below AssetDir; the caller checks the id first.
std::string ItemDir(std::string_view item_id);
// The item's photo file, "<item folder>/thumb.png".
std::string ItemThumbFile(std::string_view item_id);
// The address browsers load the item's photo from.
std::string ItemThumbURL(std::string_view item_id);
// A variant's own photo, "<item folder>/variants/<variant>/thumb.png".
std::string VariantThumbFile(std::string_view item_id, std::string_view variant_id);
// The item's reference pictures folder, "<item folder>/ai_ref".
std::string AIRefDir(std::string_view item_id);

// A small JPEG of the item's picture for plug-ins. Roles: "thumb" (the photo),
// "ai_ref" (the newest reference picture) and "ref" (the newest reference
// picture, else the photo). A missing, oversized or undecodable file fails
// with an error wrapping ErrNoSuchImage; a bad id or role with ErrInvalidRef.
Result<std::string> Ref(std::string_view item_id, std::string_view role);

struct RefFile {
  std::string Path;
  std::string ContentType;  // "image/png" or "image/jpeg"
};
// The newest reference picture in the folder (".png" and ".jpg" names, last
// in byte order), or nothing when the folder is missing or has none.
std::optional<RefFile> LatestAIRef(const std::string& folder);

// Stores the picture as the item's newest reference picture and returns its
// path; the oldest beyond five are removed. A failure leaves no file behind.
Result<std::string> StoreAIRef(std::string_view item_id, const imaging::Image& img);

// Removes the oldest reference pictures until five remain; best effort.
void PruneAIRefs(const std::string& folder);

struct Stamp {
  std::string Kind;  // "ai_ref" or "thumb"
  std::filesystem::file_time_type ModTime;
};
// Which picture the item has and when it last changed: its newest reference
// picture, else its photo; regular files only. Nothing for a bad id.
std::optional<Stamp> PhotoStamp(std::string_view item_id);
// PhotoStamp below another data folder.
std::optional<Stamp> PhotoStampIn(const std::string& data_dir, std::string_view item_id);

namespace detail {
// Publishes the temporary file under "<stamp + i>.png" for the first free i
// in 0..16 without ever replacing a file; returns the published path.
Result<std::string> publishAIRef(const std::string& folder, const std::string& tmp, int64_t stamp);
}  // namespace detail

}  // namespace cv::itemimages
