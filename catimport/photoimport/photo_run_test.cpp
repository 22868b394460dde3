// The photo run over a small catalogue.
#include "catimport/photoimport/photo_run.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "catimport/photoimport/errors.h"
#include "catimport/photoimport/photo_fetch.h"
#include "catimport/photoimport/photo_zip.h"
#include "catimport/upload/upload.h"
#include "catimport/zip/zip_writer_test.h"
#include "internal/base/text.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/imaging/imaging.h"
#include "internal/pages/encoded_images_test.h"

namespace cv::photoimport {
namespace {

namespace fs = std::filesystem;

// A valid 40 by 20 picture in one colour. It is served under .jpg names as well as .png ones, so
// rows that end in add with photo.jpg show that the bytes decide the type, not the extension.
const std::string kPNG = pages::testing::PNG(40, 20, [](int, int) { return pages::testing::Pixel{200, 10, 10, 255}; });

// Patches the header of a PNG to declare other dimensions: after the 8-byte signature and the 8
// bytes of chunk length and type, the width sits at 16 and the height at 20, both big-endian. A
// width of 3001 becomes 00 00 0B B9. Pixel data and the chunk's checksum stay as they were.
std::string claimedSize(std::string png, uint32_t w, uint32_t h) {
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<char>(w >> (24 - 8 * i));
    png[20 + i] = static_cast<char>(h >> (24 - 8 * i));
  }
  return png;
}

// Finds SKUs in any letter case by lowering them before the lookup, so items, variants and fail_on
// must hold lower-case keys.
class FakeCatalog final : public Catalog {
 public:
  Result<SKUItems> ItemsBySKU(const Context&, std::string_view sku) override {
    asked.push_back(std::string(sku));
    const std::string key = ToLowerASCII(sku);
    if (key == fail_on) return Fail(Error("catalog read failed"));
    SKUItems out;
    if (auto it = items.find(key); it != items.end()) out.ItemIDs = it->second;
    out.VariantHasSKU = out.ItemIDs.empty() && variants.contains(key);
    return out;
  }
  Result<bool> HasPhoto(const Context&, std::string_view id) override { return photos.contains(std::string(id)); }

  std::map<std::string, std::vector<std::string>> items;  // lower-case SKU -> ids
  std::set<std::string> variants, photos;
  std::string fail_on;
  std::vector<std::string> asked;
};

class FakeFetcher final : public URLFetcher {
 public:
  Result<std::string> Fetch(const Context&, std::string_view url, int64_t max) const override {
    ++calls;
    EXPECT_EQ(max, kMaxPhotoBytes);
    if (url.ends_with("/refused.png")) return Fail(ErrAddressNotAllowed);
    if (url.ends_with("/down.png")) return Fail(Wrap(ErrDownloadFailed, "status 404"));
    // Exactly the limit for one photo, so the size is accepted and the row fails later, as bytes
    // that are no picture.
    if (url.ends_with("/junk")) return std::string(kMaxPhotoBytes, 'j');
    // The PNG still decodes with zeros behind it, which gives a row that succeeds and yet loads a
    // full 10 MiB.
    if (url.ends_with("/padded.png")) return kPNG + std::string(kMaxPhotoBytes - kPNG.size(), '\0');
    return kPNG;
  }
  mutable int calls = 0;
};

class PhotoRun : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::string sku : {"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "b1", "b2", "b3", "b4", "ab-1",
                            "has", "store", "folder", "zipped", "dup", "tall"}) {
      cat_.items[sku] = {"id-" + sku};
    }
    cat_.items["two"] = {"id-two-1", "id-two-2"};
    cat_.variants = {"var"};
    cat_.photos = {"id-has"};
    folder_ = fs::path(tmp_.path()) / "photos";
    fs::create_directories(folder_ / "sub");
    std::ofstream(folder_ / "photo.jpg", std::ios::binary) << kPNG;
    // dup.jpg and x/DUP.png share a stem; huge.png is one byte over the limit for a photo;
    // bomb.png and tall.png declare sizes their data does not have. jpeg-inside.png keeps the
    // first 33 bytes of the PNG, its 8-byte signature and 25-byte header chunk, and goes on as a
    // JPEG.
    zip_bytes_ = ziptest::WriteZip({
        {.name = "zipped.png", .data = kPNG},
        {.name = "dup.jpg", .data = kPNG},
        {.name = "x/DUP.png", .data = kPNG},
        {.name = "huge.png", .zeros = kMaxPhotoBytes + 1},
        {.name = "bomb.png", .data = claimedSize(kPNG, 3001, 2000)},
        {.name = "tall.png", .data = claimedSize(kPNG, 1, 60'000'000)},
        {.name = "jpeg-inside.png", .data = kPNG.substr(0, 33) + pages::testing::JPEG(8, 8)},
    });
    upload_ = std::make_unique<upload::MemoryUpload>(zip_bytes_);
    auto z = OpenZip(*upload_, static_cast<int64_t>(zip_bytes_.size()));
    ASSERT_TRUE(z);
    zip_ = std::move(*z);
  }
  // The result points into the fixture (archive, catalogue, fetcher and the Store closure), so it
  // must not outlive the test. Commit is on unless a test asks for a preview.
  RunInput input(std::vector<Row> rows, bool commit = true) {
    RunInput in;
    in.Rows = std::move(rows);
    in.Folder = folder_.string();
    in.Archive = zip_.get();
    in.Commit = commit;
    in.Items = &cat_;
    in.Fetcher = &fetcher_;
    // Only successful stores reach stored_, in row order; the item id-store plays the failing
    // write. A width of 40 shows that a picture this small is not scaled.
    in.Store = [this](const Context&, std::string_view id, const imaging::Image& img) -> Status {
      EXPECT_EQ(img.Width, 40);
      if (id == "id-store") return Fail(Error("disk full"));
      stored_.push_back(std::string(id));
      return Ok();
    };
    return in;
  }
  std::vector<std::string> statuses(const Report& rep) {
    std::vector<std::string> out;
    for (const auto& r : rep.Rows) out.push_back(r.Status);
    return out;
  }

  Context ctx_;
  dbtest::TempDir tmp_;
  fs::path folder_;
  std::string zip_bytes_;
  // Declared before zip_ and so destroyed after it, since the archive reads from the upload for as
  // long as it lives.
  std::unique_ptr<upload::MemoryUpload> upload_;
  std::unique_ptr<Zip> zip_;
  FakeCatalog cat_;
  FakeFetcher fetcher_;
  std::vector<std::string> stored_;
};

// Both spellings of ab-1 end as duplicate_sku, the first as well as the second, so repeats are
// compared without case and known before the first of them is decided.
TEST_F(PhotoRun, EveryStatusOfARow) {
  struct Case {
    Row row;
    std::string want;
  } cases[] = {
      {{1, "zipped", ""}, "add"},                                  // by its stem in the archive
      {{2, "a1", "photo.jpg"}, "add"},                             // not in the archive, so from the folder
      {{3, "a2", "https://cdn.example/a.png"}, "add"},
      {{4, "has", "https://cdn.example/a.png"}, "skipped_has_photo"},
      {{5, "nope", "photo.jpg"}, "unknown_sku"},
      {{6, "", "photo.jpg"}, "unknown_sku"},
      {{7, "TWO", "photo.jpg"}, "ambiguous_sku"},
      {{8, "AB-1", "photo.jpg"}, "duplicate_sku"},
      {{9, "ab-1", "photo.jpg"}, "duplicate_sku"},
      {{10, "dup", ""}, "duplicate_sku"},                          // two files of the archive give its stem
      {{11, "VAR", "photo.jpg"}, "variant_sku"},
      {{12, "a3", "../secret.jpg"}, "outside_folder"},
      {{13, "a4", "missing.jpg"}, "not_found"},
      {{14, "a5", "sub"}, "not_regular"},
      {{15, "a6", "huge.png"}, "too_big"},
      {{16, "a7", "jpeg-inside.png"}, "not_image"},
      {{17, "a8", "bomb.png"}, "image_too_large"},
      {{17, "tall", ""}, "not_image"},  // past what the decoder reads a header of at all
      {{18, "a9", "https://cdn.example/down.png"}, "fetch_failed"},
      {{19, "b1", "HTTP://cdn.example/refused.png"}, "blocked_url"},
      {{20, "store", "photo.jpg"}, "store_failed"},
  };
  std::vector<Row> rows;
  std::vector<std::string> want;
  for (const auto& c : cases) {
    rows.push_back(c.row);
    want.push_back(c.want);
  }
  std::optional<Error> stopped;
  const Report rep = photoimport::Run(ctx_, input(rows), stopped);
  ASSERT_FALSE(stopped) << stopped->message();
  EXPECT_TRUE(rep.Committed);
  EXPECT_EQ(statuses(rep), want);
  EXPECT_EQ(stored_, (std::vector<std::string>{"id-zipped", "id-a1", "id-a2"}));
  EXPECT_EQ(fetcher_.calls, 3) << "the item with a photo was not downloaded";
  // Repeated and empty SKUs are settled without asking the catalogue. dup is asked for once,
  // because its clash lies between two files of the archive, not between rows.
  for (std::string sku : {"AB-1", "ab-1", "", "dup"}) {
    EXPECT_EQ(std::count(cat_.asked.begin(), cat_.asked.end(), sku), sku == "dup" ? 1 : 0) << Quote(sku);
  }
  EXPECT_EQ(rep.Counts.at("duplicate_sku"), 3);
  EXPECT_EQ(rep.Counts.at("add"), 3);
  EXPECT_FALSE(rep.Counts.contains("replace"));

  // Replacing, no source, no fetcher, in a preview, which stores nothing
  // and so cannot fail to; then an archive without a folder.
  stored_.clear();
  RunInput more = input({{1, "has", "photo.jpg"}, {2, "b2", ""}, {3, "b4", "https://x.example/a.png"},
                         {4, "store", "photo.jpg"}},
                        false);
  // With Replace set, the photo that has already owns no longer causes a skip. With neither a
  // reference nor an archive, b2 has nowhere to look and ends in no_source.
  more.Replace = true;
  more.Archive = nullptr;
  more.Fetcher = nullptr;
  const Report preview = photoimport::Run(ctx_, more, stopped);
  EXPECT_FALSE(preview.Committed);
  EXPECT_EQ(statuses(preview), (std::vector<std::string>{"replace", "no_source", "blocked_url", "add"}));
  EXPECT_TRUE(stored_.empty());
  // With an archive present a row without a reference is looked up by its SKU, so b2 changes from
  // no_source to not_found.
  more.Archive = zip_.get();
  more.Folder.clear();
  more.Rows = {{1, "b3", "photo.jpg"}, {2, "b2", ""}};
  EXPECT_EQ(statuses(photoimport::Run(ctx_, more, stopped)), (std::vector<std::string>{"not_found", "not_found"}));
}

TEST_F(PhotoRun, OneGibibyteARunAndNoMore) {
  std::vector<Row> rows;
  // 102 rows of 10 MiB make 1,069,547,520 bytes, 4 MiB short of the 1 GiB limit. The next row
  // loads another 10 MiB and crosses it, and the limit takes hold from the row after.
  for (int i = 0; i < 102; ++i) {
    cat_.items[fmt::format("j{}", i)] = {fmt::format("id-j{}", i)};
    rows.push_back({i + 2, fmt::format("j{}", i), "https://cdn.example/junk"});
  }
  cat_.items["crossing"] = {"id-crossing"};
  cat_.items["late"] = {"id-late"};
  rows.push_back({200, "crossing", "https://cdn.example/padded.png"});
  rows.push_back({201, "late", "https://cdn.example/a.png"});
  // These two are decided before any photo is loaded, so they keep their own status although the
  // total is used up.
  rows.push_back({202, "nope", "https://cdn.example/a.png"});
  rows.push_back({203, "has", "https://cdn.example/a.png"});
  std::optional<Error> stopped;
  const Report rep = photoimport::Run(ctx_, input(rows), stopped);
  ASSERT_EQ(rep.Rows.size(), rows.size());
  EXPECT_EQ(rep.Counts.at("not_image"), 102) << "undecodable bytes count towards the total too";
  const std::vector<std::string> all = statuses(rep);
  EXPECT_EQ(std::vector<std::string>(all.end() - 4, all.end()),
            (std::vector<std::string>{"add", "total_limit", "unknown_sku", "skipped_has_photo"}))
      << "the row that crosses the limit still succeeds; later loads are refused";
}

TEST_F(PhotoRun, ACatalogueErrorOrTheContextsEndStopsTheRunKeepingWhatWasDone) {
  // The error falls on the second of three rows: the first stays reported and stored, the failing
  // row gets no result, and the third is not reached.
  cat_.fail_on = "a2";
  std::optional<Error> stopped;
  Report rep = photoimport::Run(ctx_, input({{1, "a1", "photo.jpg"}, {2, "a2", "photo.jpg"}, {3, "a3", "photo.jpg"}}), stopped);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->message(), "catalog read failed");
  EXPECT_EQ(statuses(rep), std::vector<std::string>{"add"});
  EXPECT_EQ(stored_, std::vector<std::string>{"id-a1"});

  auto [ended, cancel] = WithCancel(ctx_);
  cancel();
  // Clears the catalogue error, so that the check below sees what this run set.
  stopped.reset();
  rep = photoimport::Run(ended, input({{1, "a1", "photo.jpg"}}), stopped);
  EXPECT_TRUE(stopped && Is(*stopped, ErrCanceled));
  EXPECT_TRUE(rep.Rows.empty());
}

TEST_F(PhotoRun, RowsOfAnArchiveAndTheFailedRowsFile) {
  // Upper case sorts before lower case in byte order. The shared stem gets one row, spelled as in
  // the later entry, DUP; when run, such a row ends in duplicate_sku.
  EXPECT_EQ(RowsFromZip(*zip_), (std::vector<Row>{{1, "DUP", ""}, {2, "bomb", ""}, {3, "huge", ""}, {4, "jpeg-inside", ""},
                                                  {5, "tall", ""}, {6, "zipped", ""}}))
      << "sorted by bytes, one row per stem";
  Report rep;
  // Rows 2 and 5 count as succeeded and are left out. The leading = and - get an apostrophe; the
  // comma and quotes put the field in quotes, with inner quotes doubled.
  rep.Rows = {{2, "ok", "add"}, {3, "=SUM(A1)", "unknown_sku"}, {4, "a,\"b\"", "not_found"}, {5, "kept", "skipped_has_photo"},
              {6, "-1", "too_big"}};
  std::string csv;
  ASSERT_TRUE(rep.WriteFailedCSV([&](std::string_view s) {
    csv += s;
    return Ok();
  }));
  EXPECT_EQ(csv, "line,sku,reason\n3,'=SUM(A1),unknown_sku\n4,\"a,\"\"b\"\"\",not_found\n6,'-1,too_big\n");
  Report fine;
  fine.Rows = {{2, "ok", "replace"}};
  csv.clear();
  ASSERT_TRUE(fine.WriteFailedCSV([&](std::string_view s) {
    csv += s;
    return Ok();
  }));
  EXPECT_EQ(csv, "line,sku,reason\n");
  EXPECT_FALSE(rep.WriteFailedCSV([](std::string_view) { return Status(Fail(Error("closed"))); }));
}

}  // namespace
}  // namespace cv::photoimport
