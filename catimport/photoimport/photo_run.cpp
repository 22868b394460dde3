/*
 * Takes the rows one at a time from SKU to stored thumbnail and gives each a short status word.
 * Run counts repeated SKUs, then calls processRow, which looks up the item, has load fetch the
 * bytes, prepares the image and stores it if the run commits. A problem with one photo becomes
 * that row's status and the run goes on; a failed item lookup or a cancelled context stops it,
 * keeping the results so far. WriteFailedCSV later lists the rows that did not succeed.
 */
#include "catimport/photoimport/photo_run.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "catimport/photoimport/errors.h"
#include "catimport/photoimport/photo_fetch.h"
#include "catimport/photoimport/photo_folder.h"
#include "catimport/photoimport/photo_zip.h"
#include "internal/base/text.h"
#include "internal/imaging/imaging.h"

namespace cv::photoimport {

namespace {

// The bytes of a row's photo, or the status that ends the row.
struct loaded {
  // Valid only while status is empty. The status is a view of a string literal, as are those of
  // mapErr, so it needs no owner.
  std::string bytes;
  std::string_view status;
};

// Sources are tried in a fixed order: a web address, the archive, then the folder. A web address
// does not fall back to the others, while a row the archive lacks may still be found in the
// folder.
loaded load(const Context& ctx, const Row& row, const RunInput& in) {
  // Lower-cased for the scheme test only; the fetcher gets the reference as written, since the
  // rest of an address may depend on case.
  const std::string lower = ToLowerASCII(row.Ref);
  if (lower.starts_with("https://") || lower.starts_with("http://")) {
    if (!in.Fetcher) return {{}, "blocked_url"};
    auto got = in.Fetcher->Fetch(ctx, row.Ref, kMaxPhotoBytes);
    if (!got) return {{}, mapErr(got.error())};
    return {std::move(*got), {}};
  }
  if (in.Archive) {
    Zip::Found f = in.Archive->Find(row.SKU, row.Ref);
    if (f.duplicate) return {{}, "duplicate_sku"};
    if (f.entry) {
      auto got = in.Archive->Read(*f.entry, kMaxPhotoBytes);
      if (!got) return {{}, mapErr(got.error())};
      return {std::move(*got), {}};
    }
  }
  if (!row.Ref.empty() && !in.Folder.empty()) {
    auto got = ReadInFolder(in.Folder, row.Ref, kMaxPhotoBytes);
    if (!got) return {{}, mapErr(got.error())};
    return {std::move(*got), {}};
  }
  return {{}, in.Archive ? "not_found" : "no_source"};
}

struct rowOutcome {
  std::string_view status;
  std::optional<Error> err;  // stops the run
};

// Checks run from cheap to costly, so a photo is loaded only for a row with exactly one item that
// may receive it. run_bytes carries the total from row to row.
rowOutcome processRow(const Context& ctx, const Row& row, bool repeated, const RunInput& in, int64_t& run_bytes) {
  if (row.SKU.empty()) return {"unknown_sku"};
  if (repeated) return {"duplicate_sku"};
  auto items = in.Items->ItemsBySKU(ctx, row.SKU);
  if (!items) return {{}, items.error()};
  if (items->ItemIDs.size() > 1) return {"ambiguous_sku"};
  if (items->ItemIDs.empty()) return {items->VariantHasSKU ? "variant_sku" : "unknown_sku"};
  const std::string& id = items->ItemIDs[0];
  auto has = in.Items->HasPhoto(ctx, id);
  if (!has) return {{}, has.error()};
  if (*has && !in.Replace) return {"skipped_has_photo"};
  // Tested before loading, when the size is still unknown, so the total can pass the limit by the
  // last photo loaded.
  if (run_bytes >= kMaxRunBytes) return {"total_limit"};
  loaded photo = load(ctx, row, in);
  if (!photo.status.empty()) return {photo.status};
  // Counted before decoding, so files that turn out not to be images use up the limit too.
  run_bytes += static_cast<int64_t>(photo.bytes.size());
  auto img = imaging::PrepareThumb(photo.bytes);
  if (!img) return {Is(img.error(), imaging::ErrTooManyPixels) ? "image_too_large" : "not_image"};
  // A run without Commit has done all the work up to here, so its "add" or "replace" tells what a
  // committing run would attempt.
  if (in.Commit && in.Store) {
    if (auto st = in.Store(ctx, id, *img); !st) return {"store_failed"};
  }
  return {*has ? "replace" : "add"};
}

// A text a spreadsheet would take for a formula gets an apostrophe in front.
std::string defused(std::string_view s) {
  if (!s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' || s[0] == '\t' || s[0] == '\r')) {
    return "'" + std::string(s);
  }
  return std::string(s);
}

// Quotes the field only where needed and doubles quotes inside it: a"b becomes "a""b".
std::string csvField(std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

bool Succeeded(std::string_view status) {
  return status == "add" || status == "replace" || status == "skipped_has_photo";
}

std::string_view mapErr(const Error& err) {
  if (Is(err, ErrOutsideFolder)) return "outside_folder";
  if (Is(err, ErrNotRegular)) return "not_regular";
  if (Is(err, ErrFileTooBig)) return "too_big";
  if (Is(err, ErrAddressNotAllowed)) return "blocked_url";
  if (Is(err, ErrDownloadFailed)) return "fetch_failed";
  // Errors not named above end up here along with ErrFileNotFound.
  return "not_found";
}

Report Run(const Context& ctx, const RunInput& in, std::optional<Error>& stopped) {
  Report rep;
  rep.Committed = in.Commit;
  std::unordered_map<std::string, int> per_sku;
  // A separate pass, because the first of several equal SKUs must be refused as well. Case is
  // ignored: "ab-1" and "AB-1" count as 2 and both become "duplicate_sku".
  for (const Row& row : in.Rows) ++per_sku[ToLowerASCII(row.SKU)];
  int64_t run_bytes = 0;
  for (const Row& row : in.Rows) {
    if (auto err = ctx.Err()) {
      stopped = *err;
      return rep;
    }
    rowOutcome o = processRow(ctx, row, per_sku[ToLowerASCII(row.SKU)] > 1, in, run_bytes);
    if (o.err) {
      stopped = *o.err;
      return rep;
    }
    rep.Rows.push_back({row.Line, row.SKU, std::string(o.status)});
    ++rep.Counts[std::string(o.status)];
  }
  return rep;
}

std::vector<Row> RowsFromZip(const Zip& zip) {
  std::vector<Row> rows;
  int64_t line = 0;
  // The empty Ref makes load look the photo up in the archive by its stem, used as the SKU.
  for (std::string& stem : zip.Stems()) rows.push_back({++line, std::move(stem), ""});
  return rows;
}

// Writes in pieces of about 4 KiB that end on a line boundary, and gives up at the first failed
// write. The header sits in the buffer from the start, so it is written even when no row failed.
Status Report::WriteFailedCSV(const std::function<Status(std::string_view)>& write) const {
  std::string buf = "line,sku,reason\n";
  buf.reserve(4096 + 256);
  for (const RowResult& r : Rows) {
    if (Succeeded(r.Status)) continue;
    // The apostrophe has to go in before the quoting, so that it lands inside the quotes: =1,2
    // becomes "'=1,2".
    buf += fmt::format("{},{},{}\n", r.Line, csvField(defused(r.SKU)), r.Status);
    if (buf.size() >= 4096) {
      if (auto st = write(buf); !st) return st;
      buf.clear();
    }
  }
  return buf.empty() ? Ok() : write(buf);
}

}  // namespace cv::photoimport
