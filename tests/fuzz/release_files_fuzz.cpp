// What a releases service sends and a release archive names: the signature
// file, the checksums, the release answer, a releases base and an archive
// entry's name. None crashes the reader; every refusal of a signature tests
// as one of its fixed errors; digests come out lower-case; a base that is
// accepted gives URLs that are plain; an entry that is accepted lands inside
// the stage folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/text.h"
#include "internal/releasesig/releasesig.h"
#include "internal/releasesource/releasesource.h"
#include "internal/selfupdate/internal.h"
#include "internal/updates/release.h"

namespace {

using namespace cv;

const std::vector<releasesig::Key>& keys() {
  static const auto k = *releasesig::ParseKeys(std::string(64, 'a') + "," + std::string(64, 'b'));
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\0');
  std::string_view first = in.substr(0, cut), rest = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);

  if (auto v = releasesig::Verify(keys(), rest, first); !v) {
    const Error& e = v.error();
    if (!Is(e, releasesig::ErrMalformed) && !Is(e, releasesig::ErrMismatch) && !Is(e, releasesig::ErrUntrusted)) {
      __builtin_trap();
    }
  }
  for (const auto& [name, digest] : updates::ParseSums(in).digests) {
    if (name.empty() || digest != ToLowerASCII(digest)) __builtin_trap();
  }
  // Only a crash or a sanitizer report counts, not the answer.
  (void)updates::ParseRelease(in);
  if (auto src = releasesource::Parse(first); src) {
    if (!releasesource::CleanURL(src->LatestURL()).ok) __builtin_trap();
    // Only a crash or a sanitizer report counts, not the answer.
    (void)src->AssetTrusted(rest);
  }
  if (auto t = selfupdate::archiveEntryTarget("/stage", first, false); t && !t->skip) {
    if (!t->path.starts_with("/stage/") || t->path.find("/../") != std::string::npos) __builtin_trap();
  }
  return 0;
}
