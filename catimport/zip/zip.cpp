/*
 * Reads ZIP archives through libzip, which gets its bytes from the caller's upload by way of
 * sourceCallback. Open first compares the entry counts declared in the archive's tail with
 * max_entries, then lets libzip load the directory, copies each entry's name, size, checksum and
 * kind, and holds the sum of the sizes against the limit. Read later inflates one entry by its
 * index and checks length and CRC-32 against that copy. The libzip handle and the read position
 * live in State and are shared by all reads of an Archive.
 */
#include "catimport/zip/zip.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace cv::zip {

const Error ErrTooLarge("declared unpacked size exceeds the limit");
const Error ErrSizeMismatch("entry size does not match its declared size");
const Error ErrChecksum("entry fails its CRC-32 check");
const Error ErrTooManyEntries("archive declares more entries than the limit");

namespace {

constexpr size_t kChunk = 64 * 1024;
// The end record without its comment, and so the least that any ZIP archive can measure.
constexpr int64_t kEndRecordSize = 22;

// The libzip source over the caller's upload: read and seek only.
struct Source {
  const upload::ReaderAt* src = nullptr;
  int64_t size = 0;
  // Set by open, read and seek, and reported by tell.
  int64_t pos = 0;
  zip_error_t error;
};

// Follows libzip's protocol: a failing command leaves its reason in s->error and returns -1, and
// libzip then fetches the reason with ZIP_SOURCE_ERROR.
zip_int64_t sourceCallback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<Source*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      int64_t left = s->size - s->pos;
      // Cuts the request to what is left: with size 100 and pos 90, a request for 64 bytes becomes
      // 10. At the end it becomes 0, which libzip takes as end of file.
      size_t want = static_cast<size_t>(std::min<zip_uint64_t>(len, left > 0 ? static_cast<zip_uint64_t>(left) : 0));
      if (want == 0) return 0;
      auto n = upload::ReadFullAt(*s->src, std::span<char>(static_cast<char*>(data), want), s->pos);
      if (!n) {
        zip_error_set(&s->error, ZIP_ER_READ, EIO);
        return -1;
      }
      s->pos += static_cast<int64_t>(*n);
      return static_cast<zip_int64_t>(*n);
    }
    case ZIP_SOURCE_CLOSE:
    // Nothing to release: the Source is a member of Archive::State, which outlives libzip's use of
    // it.
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      if (len < sizeof(zip_stat_t)) {
        zip_error_set(&s->error, ZIP_ER_INVAL, 0);
        return -1;
      }
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = static_cast<zip_uint64_t>(s->size);
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_SEEK: {
      // Works out the target from the start, the current position or the end, and sets the error
      // itself if the request is invalid.
      zip_int64_t at = zip_source_seek_compute_offset(static_cast<zip_uint64_t>(s->pos),
                                                      static_cast<zip_uint64_t>(s->size), data, len, &s->error);
      if (at < 0) return -1;
      s->pos = at;
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return s->pos;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

std::string zipErrorText(zip_error_t* e) { return ToLowerASCII(zip_error_strerror(e)); }

// The casts through unsigned char keep bytes from 0x80 up from being sign-extended: FF FF must
// give 65535.
uint64_t le16(const char* p) { return static_cast<uint64_t>(static_cast<unsigned char>(p[0])) | static_cast<uint64_t>(static_cast<unsigned char>(p[1])) << 8; }
uint64_t le32(const char* p) { return le16(p) | le16(p + 2) << 16; }
uint64_t le64(const char* p) { return le32(p) | le32(p + 4) << 32; }

// The tail a reader searches for the end record: the longest comment, the
// record and a ZIP64 locator, with room to spare.
constexpr int64_t kTailScan = 65535 + 22 + 20 + 4096;

// The most entries that any end record in the archive's tail declares, ZIP64
// ones through their locator included. The reader settles on one of these
// records, so the largest bounds whichever it picks; a comment that happens to
// hold a record's signature can only make the bound stricter.
Result<uint64_t> declaredEntryCount(const upload::ReaderAt& src, int64_t size) {
  // The scan covers 69,673 bytes, so an archive of 100,000 is read from offset 30,327 and a
  // smaller one than the scan from 0.
  const int64_t start = std::max<int64_t>(0, size - kTailScan);
  std::string tail(static_cast<size_t>(size - start), '\0');
  auto n = upload::ReadFullAt(src, tail, start);
  if (!n) return Fail(n.error());
  tail.resize(*n);
  uint64_t most = 0;
  // Tries every offset instead of stopping at a match, and leaves room for a full record so that
  // the reads at p + 8 and p + 10 stay inside the tail.
  for (size_t i = 0; i + kEndRecordSize <= tail.size(); ++i) {
    const char* p = tail.data() + i;
    if (std::memcmp(p, "PK\x05\x06", 4) != 0) continue;
    // The entry counts for this disk and for the whole archive; the larger one is taken.
    most = std::max({most, le16(p + 8), le16(p + 10)});
    // A ZIP64 locator is 20 bytes long and sits directly before the end record. The test on i
    // comes first so that p - 20 never points before the buffer.
    if (i < 20 || std::memcmp(p - 20, "PK\x06\x07", 4) != 0) continue;
    const uint64_t at = le64(p - 20 + 8);
    char rec[56];
    // Written as a subtraction because at + 56 could wrap for an offset near 2^64. The first
    // comparison keeps the subtraction itself from going below zero.
    if (at > static_cast<uint64_t>(size) || static_cast<uint64_t>(size) - at < sizeof rec) continue;
    auto got = upload::ReadFullAt(src, rec, static_cast<int64_t>(at));
    if (!got) return Fail(got.error());
    if (*got == sizeof rec && std::memcmp(rec, "PK\x06\x06", 4) == 0) most = std::max({most, le64(rec + 24), le64(rec + 32)});
  }
  return most;
}

// By the file type its archiver recorded: a Unix mode where the archive was
// made on Unix, the MS-DOS directory bit otherwise.
Kind entryKind(zip_t* archive, zip_uint64_t index, std::string_view name) {
  // A trailing slash decides before any attributes are looked at.
  if (name.ends_with('/')) return Kind::kDirectory;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return Kind::kFile;
  if (opsys == ZIP_OPSYS_UNIX) {
    // The Unix mode sits in the upper 16 bits, and the mask keeps its file type: 0120777 becomes
    // 0120000, a link. A mode with permissions only, such as 0644, leaves 0 and counts as a file.
    switch ((attributes >> 16) & 0170000) {
      case 0:
      case 0100000:
        return Kind::kFile;
      case 0040000:
        return Kind::kDirectory;
      case 0120000:
        return Kind::kLink;
      default:
        return Kind::kSpecial;
    }
  }
  return (attributes & 0x10) != 0 ? Kind::kDirectory : Kind::kFile;
}

}  // namespace

struct Archive::State {
  Source source;
  zip_t* archive = nullptr;
  ~State() {
    // Must come before zip_error_fini: closing the archive can still call sourceCallback, which
    // uses source.error.
    if (archive != nullptr) zip_discard(archive);
    zip_error_fini(&source.error);
  }
};

Archive::Archive(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because the unique_ptr needs the complete State to destroy it, and the header only
// declares that type.
Archive::~Archive() = default;

Result<std::unique_ptr<Archive>> Archive::Open(const upload::ReaderAt& src, int64_t size, int64_t limit,
                                               int64_t max_entries) {
  // libzip takes an empty file for an empty archive; no upload of nothing is one.
  if (size < kEndRecordSize) return Fail(Error("zip: not a zip archive"));
  auto tooMany = [max_entries](uint64_t n) {
    return Errorw(fmt::format("zip: the archive declares {} entries, more than the limit of {}", n, max_entries),
                  {ErrTooManyEntries});
  };
  // libzip holds the whole directory in memory as it opens, so the count
  // is refused before it gets there.
  if (max_entries > 0) {
    auto declared = declaredEntryCount(src, size);
    if (!declared) return Fail(Wrap(declared.error(), "zip"));
    if (*declared > static_cast<uint64_t>(max_entries)) return Fail(tooMany(*declared));
  }
  auto state = std::make_unique<State>();
  state->source.src = &src;
  state->source.size = std::max<int64_t>(size, 0);
  zip_error_init(&state->source.error);

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(sourceCallback, &state->source, &error);
  if (source == nullptr) {
    std::string why = zipErrorText(&error);
    zip_error_fini(&error);
    return Fail(Errorf("zip: {}", why));
  }
  state->archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (state->archive == nullptr) {
    // On failure libzip leaves the source with the caller; on success the archive owns it and
    // frees it.
    zip_source_free(source);
    std::string why = zipErrorText(&error);
    zip_error_fini(&error);
    return Fail(Errorf("zip: {}", why));
  }
  zip_error_fini(&error);

  // From here on the Archive owns the libzip handle, so every early return below closes it. The
  // constructor is private, which rules out make_unique.
  std::unique_ptr<Archive> a(new Archive(std::move(state)));
  zip_int64_t n = zip_get_num_entries(a->state_->archive, 0);
  // Checks again with the number of entries libzip really found, as the first check saw only
  // declared counts.
  if (max_entries > 0 && n > max_entries) return Fail(tooMany(static_cast<uint64_t>(n)));
  uint64_t total = 0;
  a->entries_.reserve(static_cast<size_t>(std::max<zip_int64_t>(n, 0)));
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(a->state_->archive, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      return Fail(Errorf("zip: entry {}: {}", i, zipErrorText(zip_get_error(a->state_->archive))));
    }
    Entry e;
    if (st.valid & ZIP_STAT_NAME) e.name = st.name;
    if (st.valid & ZIP_STAT_SIZE) {
      // Sizes above 2^62 only ever mean a lie; they count as over any limit.
      e.size = st.size > (uint64_t{1} << 62) ? int64_t{1} << 62 : static_cast<int64_t>(st.size);
    }
    if (st.valid & ZIP_STAT_CRC) e.crc = st.crc;
    e.kind = entryKind(a->state_->archive, static_cast<zip_uint64_t>(i), e.name);
    total += static_cast<uint64_t>(e.size);
    // Positions in entries_ are libzip's own indexes, which Read hands back to zip_fopen_index.
    // Skipping or sorting entries here would make Read open the wrong one.
    a->entries_.push_back(std::move(e));
  }
  if (limit > 0 && total > static_cast<uint64_t>(limit)) {
    return Fail(Errorw(fmt::format("zip: declared unpacked size {} exceeds the limit of {} bytes", total, limit),
                       {ErrTooLarge}));
  }
  return a;
}

std::optional<size_t> Archive::Find(std::string_view name) const {
  // Two full passes, so that with "A.xml" stored before "a.xml" a search for "a.xml" still gets
  // the second. Among equal names the first wins.
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].name == name) return i;
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (EqualFoldASCII(entries_[i].name, name)) return i;
  }
  return std::nullopt;
}

Status Archive::Read(size_t index, const std::function<Status(std::string_view)>& sink) const {
  if (index >= entries_.size()) return Fail(Errorf("zip: no entry {}", index));
  const Entry& e = entries_[index];
  zip_file_t* f = zip_fopen_index(state_->archive, index, 0);
  if (f == nullptr) {
    return Fail(Errorf("zip: {}: {}", Quote(e.name), zipErrorText(zip_get_error(state_->archive))));
  }
  struct Closer {
    zip_file_t* f;
    // Closes the entry on every way out of Read, a failing sink included.
    ~Closer() { zip_fclose(f); }
  } closer{f};

  std::string buf(kChunk, '\0');
  int64_t total = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  auto mismatch = [&](std::string_view how) {
    return Errorw(fmt::format("zip: {}: {} its declared size of {} bytes", Quote(e.name), how, e.size),
                  {ErrSizeMismatch});
  };
  for (;;) {
    // Never ask for more than one byte past the declared size: a lying entry
    // is caught there instead of being inflated to its end.
    int64_t left = e.size - total;
    // For a declared size of 100 the first request is 101 bytes. If 100 arrive, the next request
    // is for 1, and an honest entry answers it with 0, which ends the loop.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kChunk), left + 1));
    zip_int64_t n = zip_fread(f, buf.data(), want);
    if (n < 0) {
      zip_error_t* err = zip_file_get_error(f);
      // Libzip checks the CRC-32 too when it reaches the end of an entry. Mapping its code to
      // ErrChecksum gives callers the same error whichever check notices first.
      if (zip_error_code_zip(err) == ZIP_ER_CRC) {
        return Fail(Errorw(fmt::format("zip: {}: fails its CRC-32 check", Quote(e.name)), {ErrChecksum}));
      }
      if (zip_error_code_zip(err) == ZIP_ER_INCONS) return Fail(mismatch("does not match"));
      return Fail(Errorf("zip: {}: {}", Quote(e.name), zipErrorText(err)));
    }
    if (n == 0) break;
    total += n;
    // Stands before the call to sink, so the piece that goes too far is not delivered.
    if (total > e.size) return Fail(mismatch("inflates past"));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
    // The sink gets its pieces before the checksum is known, so what it gathered counts only once
    // Read has returned Ok.
    if (auto st = sink(std::string_view(buf.data(), static_cast<size_t>(n))); !st) return st;
  }
  if (total != e.size) return Fail(mismatch("ends before"));
  if (static_cast<uint32_t>(crc) != e.crc) {
    return Fail(Errorw(fmt::format("zip: {}: fails its CRC-32 check", Quote(e.name)), {ErrChecksum}));
  }
  return Ok();
}

Result<std::string> Archive::ReadAll(size_t index) const {
  std::string out;
  // Reserves at most 16 MiB up front, since the declared size may be false; longer data grows the
  // string as it arrives. A bad index is left for Read to report.
  if (index < entries_.size()) out.reserve(static_cast<size_t>(std::min<int64_t>(entries_[index].size, 1 << 24)));
  auto st = Read(index, [&out](std::string_view piece) {
    out.append(piece);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace cv::zip
