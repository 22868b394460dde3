// Import entries: where their rows come from, and for file imports the header
// row that tells the plug-in's export apart from any other catalogue file.

#include <algorithm>
#include <array>

#include "catimport/importparse/headers.h"
#include "internal/base/text.h"
#include "internal/plugins/manifest/manifest.h"

namespace cv::plugins::manifest {
namespace {

// Only the error text uses kMinHeaders: validateFileRowsEntry tests for a size of exactly 1, so
// raising this number alone would change the message and not the limit.
constexpr size_t kMinHeaders = 2;
constexpr size_t kMaxHeaders = 16;
constexpr size_t kMaxHeaderBytes = 128;

// Formats whose files open with a header row; a file import reading one must
// say which header row is its own, or it would claim every such file.
constexpr std::array<std::string_view, 11> kHeaderRowFormats = {"csv", "tsv",  "txt", "xlsx", "xls", "xlsm",
                                                                "ods", "json", "xml", "zip",  "bkp"};

}  // namespace

// Trimming has to come first, or the dot in " .CSV " would not be at the front to be dropped. One
// dot goes at most, so "..zip" becomes ".zip", which then matches no entry of kHeaderRowFormats.
std::string NormalizeFileFormat(std::string_view format) {
  std::string_view f = TrimUnicodeSpace(format);
  if (f.starts_with('.')) f.remove_prefix(1);
  return ToLowerASCII(f);
}

// Blank names vanish silently here, while validateFileRowsEntry refuses them. Order and duplicates
// are kept.
std::vector<std::string> trimmedFileHeaders(const std::vector<std::string>& headers) {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    auto t = TrimUnicodeSpace(h);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

Status validateFileRowsEntry(const ManifestEntry& e) {
  if (e.FileFormats.empty()) {
    return Fail(Errorf("import entry {}: a file source declares the file_formats it reads", Quote(e.Key)));
  }
  if (std::find(e.Entities.begin(), e.Entities.end(), "items") == e.Entities.end()) {
    return Fail(
        Errorf("import entry {}: a file source submits item rows, so it declares the items entity", Quote(e.Key)));
  }
  // An empty list passes this check and is judged by the format loop at the end; one name or
  // seventeen fail, two to sixteen go on.
  if (e.FileHeaders.size() == 1 || e.FileHeaders.size() > kMaxHeaders) {
    return Fail(Errorf("import entry {}: {} to {} file_headers", Quote(e.Key), kMinHeaders, kMaxHeaders));
  }
  bool specific = false;
  for (const auto& h : e.FileHeaders) {
    auto t = TrimUnicodeSpace(h);
    // The length counts bytes after trimming, so 128 letters with a space on each side still fit,
    // while a non-ASCII letter uses up more than one.
    if (t.empty() || t.size() > kMaxHeaderBytes) {
      return Fail(Errorf("import entry {}: each file_headers name is 1 to {} bytes", Quote(e.Key), kMaxHeaderBytes));
    }
    // One such name is enough, but the loop runs on so that a later blank or overlong name is
    // still refused.
    if (!importparse::NeutralHeader(t)) specific = true;
  }
  // Declared headers settle the verdict here; the format loop below is reached only without them.
  if (!e.FileHeaders.empty()) {
    if (specific) return Ok();
    return Fail(
        Errorf("import entry {}: file_headers must name at least one column specific to the export, not only "
               "neutral catalogue columns (name, price, sku, barcode, category, …)",
               Quote(e.Key)));
  }
  for (const auto& f : e.FileFormats) {
    // The normalized form serves the comparison alone. The message quotes the format as the
    // manifest wrote it.
    auto norm = NormalizeFileFormat(f);
    if (std::find(kHeaderRowFormats.begin(), kHeaderRowFormats.end(), norm) != kHeaderRowFormats.end()) {
      return Fail(
          Errorf("import entry {}: a file source reading {} must declare file_headers, the header row that "
                 "identifies its export",
                 Quote(e.Key), Quote(f)));
    }
  }
  return Ok();
}

// Stops at the first entry that fails, so list order decides which message is returned. Entries
// with neither member are skipped whatever their type.
Status validateImportEntrySource(const std::vector<ManifestEntry>& entries) {
  for (const auto& e : entries) {
    if (e.Source.empty() && e.FileHeaders.empty()) continue;
    if (e.Type != "import") {
      return Fail(Errorf("entry {}: source and file_headers are only valid on an import entry", Quote(e.Key)));
    }
    // FileHeaders can't be empty at this point, because the skip above took the entries that lack
    // both members.
    if (e.Source.empty()) {
      return Fail(Errorf("import entry {}: file_headers needs \"source\": {} (a file-rows entry)", Quote(e.Key),
                         Quote("file")));
    }
    if (e.Source == "api") {
      if (!e.FileFormats.empty()) {
        return Fail(
            Errorf("import entry {}: an api source reads no file, so it declares no file_formats", Quote(e.Key)));
      }
      if (!e.FileHeaders.empty()) {
        return Fail(
            Errorf("import entry {}: an api source reads no file, so it declares no file_headers", Quote(e.Key)));
      }
      continue;
    }
    if (e.Source == "file") {
      if (auto st = validateFileRowsEntry(e); !st) return st;
      continue;
    }
    return Fail(Errorf("import entry {}: unknown source {} (the values are {} and {})", Quote(e.Key), Quote(e.Source),
                       Quote("api"), Quote("file")));
  }
  return Ok();
}

}  // namespace cv::plugins::manifest
