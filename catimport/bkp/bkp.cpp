/*
 * Turns a backup archive into import items. ParseBkp drives the work: it finds the entries, checks
 * their kind and declared size, copies backup.db to a temporary file while hashing it, compares
 * the hashes with meta.inf, and only then opens the database and reads the products. Pictures come
 * from the nested documents.zip, which is unpacked and indexed only when a product names one.
 * Trouble with the database or the metadata ends the import, while trouble with pictures, tax
 * rates or a single product is recorded on the item or logged. Temporary files belong to TempFile
 * objects and vanish with them.
 */
#include "catimport/bkp/bkp.h"

#include <fcntl.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "catimport/bkp/bkp_internal.h"
#include "catimport/importparse/field_parsers.h"
#include "catimport/importparse/text.h"
#include "internal/base/hex.h"
#include "internal/base/oserror.h"
#include "internal/base/text.h"
#include "internal/catalog/bkp_products.h"
#include "internal/logging/logger.h"
#include "internal/stagedupload/stagedupload.h"

namespace cv::bkp {

// Kept as named values so that a caller can tell the cases apart. ErrBkpMetaInvalid is returned
// wrapped, with the parser's message added; a missing documents.zip is not among the errors, as
// that entry is optional.
const Error ErrBkpMissingEntries("bkp: backup.db and/or meta.inf missing from archive");
const Error ErrBkpEntryTooLarge("bkp: archive entry declares an uncompressed size that is too large");
const Error ErrBkpMetaInvalid("bkp: meta.inf is not valid JSON");
const Error ErrBkpChecksum("bkp: backup.db checksum recorded in meta.inf does not match the archive contents");

namespace {

// Entry names are matched byte for byte against these, so "Backup.db" or "data/backup.db" does not
// count as the database. The names inside meta.inf are matched more loosely, by concernsDatabase.
constexpr std::string_view kDatabaseEntry = "backup.db";
constexpr std::string_view kMetaEntry = "meta.inf";
constexpr std::string_view kDocumentsEntry = "documents.zip";

// Nothing is ever made of an entry's kind here, but a link or a device under
// a name that must hold data is no backup this reader understands.
Status requireFile(const zip::Entry& e, std::string_view name) {
  switch (e.kind) {
    case zip::Kind::kFile:
      return Ok();
    case zip::Kind::kDirectory:
      return Fail(Errorf("bkp: {} is not a file (a folder)", name));
    case zip::Kind::kLink:
      return Fail(Errorf("bkp: {} is not a file (a link)", name));
    default:
      return Fail(Errorf("bkp: {} is not a file (a device or other special file)", name));
  }
}

// Go's JSON reader takes invalid UTF-8 inside strings as U+FFFD; metadata
// written in a legacy code page then still reads, as it would elsewhere.
std::string replaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // DecodeRune moves i past what it read, which is what advances the loop. The Latin-1 bytes
  // "caf\xE9" come out as "caf" followed by the three bytes of U+FFFD.
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    if (DecodeRune(s, i) == static_cast<char32_t>(-1)) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

// Collects the checksum entries while the text is read, so that a large
// metadata file is never held as a tree of values.
class checksumCollector : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Keeps a reference to out, which must outlive the collector.
  explicit checksumCollector(std::vector<bkpChecksumEntry>& out) : out_(out) {}

  // A value that is not a string still counts as the member's value and empties its slot:
  // "sha256": 5 after an earlier "sha256" in the same object leaves no hash from that name.
  bool null() override { return value(nullptr); }
  bool boolean(bool) override { return value(nullptr); }
  bool number_integer(number_integer_t) override { return value(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return value(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return value(nullptr); }
  bool string(string_t& s) override { return value(&s); }
  bool binary(binary_t&) override { return value(nullptr); }
  bool start_object(std::size_t) override {
    // The object is itself the value of the parent's member, so the parent's slot has to be
    // settled before push puts a new frame on top. Arrays do the same.
    if (!value(nullptr)) return false;
    return push(true);
  }
  bool key(string_t& k) override {
    // The parser reports keys only inside an object, so a frame is always open here.
    frames_.back().key = slotOf(k);
    return true;
  }
  bool end_object() override {
    frame& f = frames_.back();
    std::optional<bkpChecksumEntry> own;
    if (f.slots) {
      // Preference follows the slot order, not the order in the text: "name" before "file" before
      // "path", and "sha256" before "checksum" before "hash". An object lacking either half yields
      // no entry.
      const std::string* name = firstNotBlank(*f.slots, 0);
      const std::string* hash = firstNotBlank(*f.slots, 3);
      if (name && hash) own = bkpChecksumEntry{*name, *hash};
    }
    // Copied out because f refers into frames_ and dies with pop_back.
    const size_t first = f.first_entry;
    frames_.pop_back();
    // Inner objects close before the one around them, so appending would list them first.
    // Inserting at the position noted on opening restores the order of the text: an outer object
    // "a" holding an inner "b" first leaves [b], then becomes [a, b].
    if (own) out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(first), std::move(*own));
    return true;
  }
  bool start_array(std::size_t) override {
    if (!value(nullptr)) return false;
    return push(false);
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // Returning false ends the parse. When push refuses the depth instead, this is not called and
    // the message set there stands.
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // "name", "file", "path", then "sha256", "checksum", "hash".
  using Slots = std::array<std::optional<std::string>, 6>;
  // One open object or array. The slots are allocated only when a known member gets a value, so
  // deep nesting of other data costs little.
  struct frame {
    bool object = false;
    int key = -1;  // the slot the next value fills, -1 for none
    // Size of out_ when the frame was opened; entries added since lie at or after it, so it stays
    // valid as an insert position.
    size_t first_entry = 0;
    std::unique_ptr<Slots> slots;
  };

  static int slotOf(std::string_view k) {
    // Positions matter: end_object reads 0 to 2 as names and 3 to 5 as hashes. The comparison is
    // exact, so "SHA256" is not recognised.
    static constexpr std::string_view kKeys[] = {"name", "file", "path", "sha256", "checksum", "hash"};
    for (int i = 0; i < 6; ++i) {
      if (k == kKeys[i]) return i;
    }
    return -1;
  }
  static const std::string* firstNotBlank(const Slots& s, int from) {
    for (int i = from; i < from + 3; ++i) {
      if (s[static_cast<size_t>(i)] && !TrimUnicodeSpace(*s[static_cast<size_t>(i)]).empty()) {
        // Points into the frame's slots and is returned untrimmed; the caller must copy the text
        // before the frame is popped.
        return &*s[static_cast<size_t>(i)];
      }
    }
    return nullptr;
  }

  // A value for the member being read, if any: a later member of the same
  // name replaces an earlier one, as it does in a decoded object.
  bool value(const std::string* s) {
    // Values at the top level, directly inside an array or under an unknown key fill nothing.
    if (frames_.empty() || !frames_.back().object || frames_.back().key < 0) return true;
    frame& f = frames_.back();
    if (!f.slots) f.slots = std::make_unique<Slots>();
    auto& slot = (*f.slots)[static_cast<size_t>(f.key)];
    if (s) {
      slot = *s;
    } else {
      slot.reset();
    }
    f.key = -1;
    return true;
  }
  bool push(bool object) {
    // Checked before the frame is added, so at most kMaxMetaDepth levels are ever open.
    if (frames_.size() >= kMaxMetaDepth) {
      error_ = fmt::format("nesting deeper than {} levels", kMaxMetaDepth);
      return false;
    }
    frames_.push_back(frame{.object = object, .first_entry = out_.size()});
    return true;
  }

  std::vector<bkpChecksumEntry>& out_;
  std::vector<frame> frames_;
  std::string error_;
};

// Only the last part of the path counts, in either case: "data/BACKUP.DB" names the database too.
bool concernsDatabase(std::string_view name) { return EqualFoldASCII(BaseName(name), kDatabaseEntry); }

// The entry of this exact name at the archive's root, the later one when it
// occurs twice.
std::optional<size_t> findEntry(const zip::Archive& archive, std::string_view name) {
  std::optional<size_t> found;
  const auto& entries = archive.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].name == name) found = i;
  }
  return found;
}

// The entry's data into the file; how the zip reader fails a read bounds the
// copy: never more than the declared size, which the caller checked.
Status copyEntry(const zip::Archive& archive, size_t entry, TempFile& to,
                 const std::function<void(std::string_view)>& also = nullptr) {
  return archive.Read(entry, [&](std::string_view piece) -> Status {
    // Sees the same bytes that go to the file, so a digest taken here covers exactly what was
    // copied.
    if (also) also(piece);
    return to.Write(piece);
  });
}

// A rate column: nothing when empty, otherwise the rate or its issue.
void applyTaxRate(std::string_view raw, int64_t& bp, bool& has, importparse::RareText& issue,
                  importparse::RareText& issue_raw) {
  // An absent rate is no issue and leaves has as it was. A rate that cannot be read is noted with
  // its raw text, but the product is still imported.
  if (raw.empty()) return;
  if (auto rate = importparse::ParseTaxRateBP(raw)) {
    bp = *rate;
    has = true;
  } else {
    issue = "unparseable";
    issue_raw = raw;
  }
}

}  // namespace

Result<std::vector<bkpChecksumEntry>> findBkpChecksumEntries(std::string_view json) {
  std::vector<bkpChecksumEntry> out;
  checksumCollector collector(out);
  // Declared outside the branch because json becomes a view of it and is read by the parser
  // afterwards.
  std::string fixed;
  if (!ValidUTF8(json)) {
    fixed = replaceInvalidUTF8(json);
    json = fixed;
  }
  // Text after the first JSON value makes the parse fail. Valid JSON without any checksum object,
  // such as [], succeeds with an empty list.
  if (!nlohmann::json::sax_parse(json.begin(), json.end(), &collector)) {
    return Fail(Error(collector.error().empty() ? std::string("unreadable JSON") : collector.error()));
  }
  return out;
}

Status validateBkpMeta(std::string_view meta, std::string_view sha256_hex, std::string_view crc32_hex) {
  auto entries = findBkpChecksumEntries(meta);
  if (!entries) {
    return Fail(Errorw(fmt::format("{}: {}", ErrBkpMetaInvalid.message(), entries.error().message()),
                       {ErrBkpMetaInvalid}));
  }
  // Every entry that names the database must agree, and the first mismatch fails the import.
  // Metadata that declares no hash for it passes.
  for (const auto& e : *entries) {
    if (!concernsDatabase(e.name)) continue;
    const std::string_view hash = TrimUnicodeSpace(e.hash);
    // The length tells the digest apart: 8 hex digits are a CRC-32, 64 a SHA-256. Letter case is
    // ignored.
    if (hash.size() == 8) {
      if (!EqualFoldASCII(hash, crc32_hex)) return Fail(ErrBkpChecksum);
    } else if (hash.size() == 64) {
      if (!EqualFoldASCII(hash, sha256_hex)) return Fail(ErrBkpChecksum);
    } else {
      logging::L().Warnf(
          "[import] meta.inf declares a {}-character checksum for backup.db, which matches no digest we compute; "
          "skipping that check",
          hash.size());
    }
  }
  return Ok();
}

// Used both for the names in documents.zip and for the paths in the products, so the two meet in
// one form: "\Images\Cola.JPG" becomes "images/cola.jpg". Only one leading slash is removed. A
// change here affects both sides of the look-up.
std::string normalizeBkpArchivePath(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  if (!out.empty() && out.front() == '/') out.erase(0, 1);
  return importparse::lowerText(out);
}

std::string collapseWhitespace(std::string_view text) {
  std::string out;
  bool in_word = false;
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const char32_t r = DecodeRune(text, i);
    // Bytes that do not decode count as part of a word and are copied unchanged; the test for -1
    // must come before the ICU call, which expects a code point.
    if (r != static_cast<char32_t>(-1) && u_isUWhiteSpace(static_cast<UChar32>(r))) {
      in_word = false;
      continue;
    }
    // The space is written only when the next word begins, so none is left at either end: "  Cola
    // \t 0,5 l " gives "Cola 0,5 l".
    if (!in_word && !out.empty()) out.push_back(' ');
    in_word = true;
    out.append(text.substr(start, i - start));
  }
  return out;
}

Result<int64_t> parseBkpSalesPrice(std::string_view text, int decimals) {
  return importparse::ParseExactPrice(TrimUnicodeSpace(text), decimals);
}

Result<std::unique_ptr<TempFile>> TempFile::Create(std::string_view prefix, std::string_view suffix) {
  std::string path = fmt::format("{}/{}XXXXXX{}", stagedupload::TempDir(), prefix, suffix);
  // Replaces the six X in place, so path then holds the real name. The suffix length tells the
  // call where the X end and must match the text appended.
  const int fd = ::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);  // 0600, O_EXCL
  if (fd < 0) return Fail(OSError("create", path, errno));
  // From here on the object owns both the descriptor and the name; before this point a failure
  // leaves no file to remove.
  return std::unique_ptr<TempFile>(new TempFile(std::move(path), fd));
}

// The name is removed whether or not Close was called, so a closed file stays available by path
// just as long as its TempFile lives.
TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

Status TempFile::Write(std::string_view data) {
  // write may take only part of the data, so the rest is offered again; an interrupted call is
  // repeated.
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OSError("write", path_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status TempFile::Close() {
  const int fd = fd_;
  // Cleared before closing, even if that fails: a second close could hit a descriptor the process
  // has since reused. Calling Close again does nothing and succeeds.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return Fail(OSError("close", path_, errno));
  return Ok();
}

Result<std::unique_ptr<bkpDocsIndex>> openBkpDocsIndex(const zip::Archive& archive, size_t entry) {
  if (auto st = requireFile(archive.entries()[entry], kDocumentsEntry); !st) return Fail(st.error());
  // The declared size is checked before anything is written to disk.
  if (archive.entries()[entry].size > kMaxDocumentsBytes) return Fail(ErrBkpEntryTooLarge);
  auto index = std::make_unique<bkpDocsIndex>();
  auto tmp = TempFile::Create("cv-bkp-docs-", ".zip");
  if (!tmp) return Fail(Wrap(tmp.error(), "create temp file for documents.zip"));
  // The index owns the temporary file, the open upload and the archive read from it, so later
  // picture reads find all three alive. An early return drops the index and with it the file.
  index->tmp = std::move(*tmp);
  if (auto st = copyEntry(archive, entry, *index->tmp); !st) return Fail(Wrap(st.error(), "write temp documents.zip"));
  // The copy must be finished before it is reopened by path, and a late write error shows up here.
  if (auto st = index->tmp->Close(); !st) return Fail(Wrap(st.error(), "close temp documents.zip"));
  auto file = upload::FileUpload::Open(index->tmp->path());
  if (!file) return Fail(Wrap(file.error(), "reopen temp documents.zip"));
  index->file = std::move(*file);
  auto docs = zip::Archive::Open(*index->file, index->file->Size(), 0, kMaxEntries);
  if (!docs) return Fail(Wrap(docs.error(), "parse documents.zip"));
  index->archive = std::move(*docs);
  const auto& entries = index->archive->entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].kind != zip::Kind::kFile) continue;
    std::string norm = normalizeBkpArchivePath(entries[i].name);
    std::string base(BaseName(norm));
    // emplace keeps the first entry for a bare file name, while insert_or_assign keeps the last
    // for a full path. With "a/cola.jpg" and "b/cola.jpg", "cola.jpg" alone leads to the first.
    // This step comes first because norm is moved away by the next.
    if (!base.empty()) index->byBase.emplace(std::move(base), i);
    index->byNorm.insert_or_assign(std::move(norm), i);
  }
  return index;
}

bkpImage resolveBkpImage(const bkpDocsIndex* index, std::string_view path) {
  const bkpImage unresolved{.issue = "unresolved", .raw = std::string(path)};
  // No index means documents.zip was absent or could not be opened; each product naming a picture
  // then reports it as unresolved.
  if (!index) return unresolved;
  const std::string norm = normalizeBkpArchivePath(path);
  auto it = index->byNorm.find(norm);
  if (it == index->byNorm.end()) {
    // Falls back to the file name alone, for paths recorded with folders the archive lacks:
    // "C:\pics\Cola.jpg" is tried as "c:/pics/cola.jpg", then as "cola.jpg".
    it = index->byBase.find(std::string(BaseName(norm)));
    if (it == index->byBase.end()) return unresolved;
  }
  const zip::Entry& e = index->archive->entries()[it->second];
  // Decided on the declared size, before the data is read into memory.
  if (e.size > kMaxPictureBytes) return {.issue = "too_large", .raw = std::string(path)};
  auto data = index->archive->ReadAll(it->second);
  if (!data) {
    logging::L().Warnf("[catimport] read image {} from documents.zip: {}", Quote(e.name), data.error().message());
    return unresolved;
  }
  return {.data = std::move(*data)};
}

Status ParseBkp(const upload::ReaderAt& upload, int64_t size, int decimals, std::span<const std::string> enabled,
                bool item_numbers_as_barcodes, importparse::ParseResult& out) {
  // Every failing return comes before the first item is built, so after an error out is simply
  // empty.
  out = importparse::ParseResult{};
  auto opened = zip::Archive::Open(upload, size, 0, kMaxEntries);
  if (!opened) return Fail(Wrap(opened.error(), "open zip"));
  const zip::Archive& archive = **opened;

  const auto db_entry = findEntry(archive, kDatabaseEntry);
  const auto meta_entry = findEntry(archive, kMetaEntry);
  const auto docs_entry = findEntry(archive, kDocumentsEntry);
  if (!db_entry || !meta_entry) return Fail(ErrBkpMissingEntries);
  if (auto st = requireFile(archive.entries()[*db_entry], kDatabaseEntry); !st) return st;
  if (auto st = requireFile(archive.entries()[*meta_entry], kMetaEntry); !st) return st;
  // meta.inf is about to be held in memory and backup.db written to disk, so both limits are
  // applied before either is read.
  if (archive.entries()[*meta_entry].size > kMaxMetaBytes || archive.entries()[*db_entry].size > kMaxDatabaseBytes) {
    return Fail(ErrBkpEntryTooLarge);
  }
  auto meta = archive.ReadAll(*meta_entry);
  if (!meta) return Fail(Wrap(meta.error(), "read meta.inf"));

  auto tmp = TempFile::Create("cv-bkp-", ".db");
  if (!tmp) return Fail(Wrap(tmp.error(), "create temp file for backup.db"));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
    return Fail(Error("write temp backup.db: sha-256 unavailable"));
  }
  uLong crc = crc32(0L, Z_NULL, 0);
  // Both digests are computed during the one copy, which spares a second pass over the file.
  auto copied = copyEntry(archive, *db_entry, **tmp, [&](std::string_view piece) {
    EVP_DigestUpdate(sha.get(), piece.data(), piece.size());
    crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size()));
  });
  if (!copied) return Fail(Wrap(copied.error(), "write temp backup.db"));
  if (auto st = (*tmp)->Close(); !st) return Fail(Wrap(st.error(), "close temp backup.db"));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &digest_len);
  // Compared before the database is opened. The CRC is padded to eight digits because a declared
  // one is compared as text: 0x1a2b3c must read "001a2b3c".
  if (auto st = validateBkpMeta(*meta, HexEncode(std::span<const unsigned char>(digest, digest_len)),
                                fmt::format("{:08x}", static_cast<uint32_t>(crc)));
      !st) {
    return st;
  }
  meta->clear();
  // clear alone would keep the buffer allocated while the products are loaded.
  meta->shrink_to_fit();

  std::vector<catalog::BkpProductRow> products;
  {
    // The inner block closes the database before its file is deleted below.
    auto db = catalog::OpenBkpDB((*tmp)->path());
    if (!db) return Fail(db.error());
    // The read is bounded by its own time limit, not by the request: a
    // cancelled request must not leave half a product list behind.
    auto rows = catalog::ReadBkpProducts(Context(), **db);
    if (!rows) return Fail(Wrap(rows.error(), "read Products table"));
    products = std::move(*rows);
  }
  // Frees the disk space before documents.zip is unpacked into a temporary file of its own.
  tmp->reset();

  std::unique_ptr<bkpDocsIndex> docs;
  if (docs_entry) {
    const bool wants_pictures = std::any_of(products.begin(), products.end(), [](const catalog::BkpProductRow& p) {
      return !TrimUnicodeSpace(p.ProductImagePath).empty();
    });
    if (wants_pictures) {
      auto index = openBkpDocsIndex(archive, *docs_entry);
      if (index) {
        docs = std::move(*index);
      } else {
        logging::L().Warnf("[catimport] open documents.zip: {}", index.error().message());
      }
    }
  }

  // Every product number in the backup, including those of products refused later, so that an
  // invented number never takes one that belongs to another row.
  std::unordered_set<std::string> numbers;
  for (const auto& p : products) {
    std::string_view n = TrimUnicodeSpace(p.ProductNumber);
    if (!n.empty()) numbers.emplace(n);
  }

  const importparse::BarcodeMatcher barcodes(enabled);
  importparse::TextArena& texts = out.Texts;
  importparse::BlockList<importparse::ImportItem> items;
  // used holds the numbers already given to accepted items; repeats remembers how far the suffixes
  // of each repeated number have got, so a search does not start again from 2.
  std::unordered_set<std::string> used;
  std::unordered_map<std::string, int64_t> repeats;
  int64_t picture_bytes = 0;
  for (const auto& p : products) {
    // Added before any check, so a refused product still appears in the result, with its issue.
    importparse::ImportItem& item = items.emplace_back();
    const std::string name = collapseWhitespace(p.ProductTextShort);
    const std::string_view number = TrimUnicodeSpace(p.ProductNumber);
    item.Name = texts.Store(name);
    item.SKU = texts.Store(number);
    item.Category = texts.Store(p.ProductGroupText);
    item.ItemType = "standard";

    applyTaxRate(p.TaxPercentageRaw, item.TaxRateBP, item.HasTax, item.TaxIssue, item.TaxIssueRaw);
    applyTaxRate(p.TaxPercentage2Raw, item.TakeawayRateBP, item.HasTakeaway, item.TakeawayTaxIssue,
                 item.TakeawayTaxIssueRaw);
    const bool voucher = p.ProductType == 2;
    if (voucher) item.ItemType = "gift_voucher";

    bool bad_price = false;
    // A price the currency cannot hold is refused as it stands, never rounded.
    bool price_decimals = false;
    // A voucher may leave its price blank and keeps the default price. One that has price text is
    // parsed like any other product.
    if (!(voucher && TrimUnicodeSpace(p.SalesPriceRaw).empty())) {
      auto price = parseBkpSalesPrice(p.SalesPriceRaw, decimals);
      if (price) {
        item.PriceMinor = *price;
      } else {
        bad_price = true;
        price_decimals = Is(price.error(), importparse::ErrPriceDecimals);
      }
    }

    // The first matching reason wins, so a product with Status 3 and an unreadable price reports
    // only "source_deleted". The raw price is kept only where the price is part of the problem.
    if (p.Status == 3) {
      item.Issue = "source_deleted";
    } else if (p.ProductType == 4) {
      item.Issue = "not_sellable";
    } else if (name.empty() && bad_price) {
      item.Issue = price_decimals ? "missing_name_and_price_decimals" : "missing_name_and_bad_price";
      item.IssueDetail = p.SalesPriceRaw;
    } else if (name.empty()) {
      item.Issue = "missing_name";
    } else if (bad_price) {
      item.Issue = price_decimals ? "price_decimals" : "bad_price";
      item.IssueDetail = p.SalesPriceRaw;
    }
    // A refused product gets no picture or barcode and does not enter used, so a later accepted
    // product with the same number keeps it unchanged.
    if (!item.Issue.empty()) continue;

    if (std::string_view path = TrimUnicodeSpace(p.ProductImagePath); !path.empty()) {
      bkpImage image = resolveBkpImage(docs.get(), path);
      const auto n = static_cast<int64_t>(image.data.size());
      // Limits the total over all items. A picture that does not fit is not counted, so a smaller
      // one further on may still be taken. A picture named by two products is read and counted
      // twice.
      if (n > 0 && picture_bytes + n > kMaxPicturesBytes) {
        item.ImageIssue = "too_large";
        item.ImageIssueRaw = path;
      } else {
        picture_bytes += n;
        if (n > 0) item.ImageData = std::move(image.data);
        if (!image.issue.empty()) {
          item.ImageIssue = std::move(image.issue);
          item.ImageIssueRaw = std::move(image.raw);
        }
      }
    }

    bool renumbered = false;
    if (!number.empty()) {
      std::string sku(number);
      if (used.contains(sku)) {
        int64_t& count = repeats[sku];
        std::string candidate;
        do {
          ++count;
          // The first repeat gets "-2". Three products numbered A become A, A-2 and A-3; if the
          // backup also has its own A-2, the repeats become A-3 and A-4.
          candidate = fmt::format("{}-{}", number, count + 1);
        } while (used.contains(candidate) || numbers.contains(candidate));
        item.SKU = texts.Store(candidate);
        item.SKUIssue = "duplicate_in_file";
        item.SKUIssueRaw = number;
        sku = std::move(candidate);
        renumbered = true;
      }
      used.insert(std::move(sku));
    }

    if (item_numbers_as_barcodes && !number.empty()) {
      // Only the first accepted holder of a number may turn it into a barcode; otherwise two items
      // would share one.
      if (renumbered) {
        item.BarcodeIssue = "duplicate_item_number";
        item.BarcodeIssueRaw = number;
      } else {
        importparse::DerivedBarcode d = importparse::DeriveNumberBarcode(number, barcodes);
        item.Barcode = texts.Store(d.barcode);
        item.BarcodeType = texts.Store(d.symbology);
        item.BarcodeIssue = std::move(d.issue);
        item.BarcodeIssueRaw = std::move(d.issue_raw);
      }
    }
  }
  out.Format = std::string(kFormat);
  out.PriceColumn = true;  // a backup's items always carry their price
  // Moved in only once all products are done.
  out.Items = std::move(items);
  return Ok();
}

}  // namespace cv::bkp
