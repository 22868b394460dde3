/*
 * Opens a zipped workbook and reads its sheets on demand. Open follows the relationships from the
 * package root to the workbook part and on to the sheets, strings and styles, keeping only names
 * and paths. The first successful ReadSheet also loads strings and styles, which later calls
 * share; each call then streams one sheet part through SheetHandler, which fills the displayed and
 * the stored grid. Parts are parsed by Impl::ParsePart, and a failure at any step is returned to
 * the caller.
 */
#include <charconv>
#include <cmath>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "catimport/xlsx/numfmt.h"
#include "catimport/xlsx/xlsx.h"
#include "catimport/xlsx/xml.h"
#include "catimport/zip/zip.h"
#include "internal/base/text.h"

namespace cv::xlsx {

const Error ErrSheetTooLarge("sheet is larger than the reader keeps in memory");

namespace {

// Both limits are per sheet and are counted in SheetHandler::place over the two grids together, so
// a number cell that is shown and stored counts twice.
constexpr int64_t kMaxCells = int64_t{1} << 22;
constexpr int64_t kMaxTextBytes = int64_t{1} << 28;

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The whole text must be one decimal integer, apart from space around it: " 12 " gives 12, while
// "12a", "" and a value beyond 64 bits give nullopt.
std::optional<int64_t> parseInt(std::string_view s) {
  s = TrimSpace(s);
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parseDouble(std::string_view s) {
  s = TrimSpace(s);
  // from_chars rejects a leading plus sign, so it is dropped first and "+1.5" reads as 1.5.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Keeps the trailing slash, so a file name can be appended directly: "xl/workbook.xml" gives
// "xl/", and a part at the root gives an empty view.
std::string_view dirOf(std::string_view part) {
  size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : part.substr(0, slash + 1);
}

// The part a relationship target names, relative to the folder of its source.
std::string resolvePart(std::string_view base_dir, std::string_view target) {
  std::string raw;
  // A leading slash counts from the package root, so base_dir is left out; the slash goes too,
  // because part names are looked up without one.
  if (!target.empty() && target[0] == '/') {
    raw = std::string(target.substr(1));
  } else {
    raw = std::string(base_dir) + std::string(target);
  }
  // Percent escapes, then dot segments.
  std::string decoded;
  for (size_t i = 0; i < raw.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      c = static_cast<char>(c | 0x20);
      return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    // "%20" becomes 2 * 16 + 0 = 32, a space. A percent sign without two hex digits after it is
    // kept as it stands.
    if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2])));
      i += 2;
    } else {
      decoded.push_back(raw[i]);
    }
  }
  // These are views, not copies, so the decoded text has to stay unchanged until out is joined.
  std::vector<std::string_view> segs;
  for (std::string_view seg : Split(decoded, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // At the root there is nothing left to pop and ".." is dropped: "../../a.xml" from "xl/"
      // gives "a.xml".
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    segs.push_back(seg);
  }
  std::string out;
  for (auto seg : segs) {
    if (!out.empty()) out.push_back('/');
    out.append(seg);
  }
  return out;
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels".
std::string relsPathOf(std::string_view part) {
  std::string_view dir = dirOf(part);
  return std::string(dir) + "_rels/" + std::string(part.substr(dir.size())) + ".rels";
}

// ---- the small parts ---------------------------------------------------------

struct Relationship {
  std::string type, target;
  bool external = false;
};

class RelsHandler final : public XMLHandler {
 public:
  std::map<std::string, Relationship, std::less<>> rels;
  // Ids in file order. The map sorts by id, so without this list the first match in OfType would
  // depend on how ids are spelled.
  std::vector<std::string> order;

  Status Start(std::string_view name, const Attrs& a) override {
    if (name != "Relationship") return Ok();
    Relationship r;
    r.type = std::string(a.Get("Type").value_or(""));
    r.target = std::string(a.Get("Target").value_or(""));
    r.external = EqualFoldASCII(a.Get("TargetMode").value_or(""), "external");
    std::string id(a.Get("Id").value_or(""));
    // The first relationship with an id wins. A repeated id is not added to order either, so each
    // id there has its entry in rels and the lookup in OfType cannot miss.
    if (rels.emplace(id, std::move(r)).second) order.push_back(id);
    return Ok();
  }
  Status End(std::string_view) override { return Ok(); }
  void Text(std::string_view) override {}

  // The first internal relationship whose type ends with suffix.
  const Relationship* OfType(std::string_view suffix) const {
    for (const auto& id : order) {
      const Relationship& r = rels.at(id);
      // Types are full URIs whose leading part differs between the transitional and strict forms
      // of the standard, so only the end is compared.
      if (!r.external && endsWith(r.type, suffix)) return &r;
    }
    return nullptr;
  }
};

// WorkbookHandler leaves part empty and Open fills it from the relationships. It stays empty when
// rel_id is unknown or its target is external, and ReadSheet then reports an error.
struct SheetRef {
  std::string name, rel_id, part;
};

class WorkbookHandler final : public XMLHandler {
 public:
  std::vector<SheetRef> sheets;
  bool date1904 = false;

  Status Start(std::string_view name, const Attrs& a) override {
    if (name == "sheet") {
      sheets.push_back({std::string(a.Get("name").value_or("")), std::string(a.GetNS("id").value_or("")), ""});
    } else if (name == "workbookPr") {
      std::string_view v = a.Get("date1904").value_or("");
      date1904 = v == "1" || EqualFoldASCII(v, "true");
    }
    return Ok();
  }
  Status End(std::string_view) override { return Ok(); }
  void Text(std::string_view) override {}
};

// Shared strings, kept in one block of text with the end of each string.
struct StringTable {
  std::string text;
  std::vector<uint64_t> ends;

  size_t size() const { return ends.size(); }
  // String i runs from the end of string i - 1 to its own end. With text "abcde" and ends 3, 3, 5
  // the strings are "abc", "" and "de". The index must be below size(), and the view holds only
  // while text does not change.
  std::string_view at(size_t i) const {
    uint64_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(begin, ends[i] - begin);
  }
};

// The text of a string item: its <t> pieces, plain or in rich-text runs,
// without the phonetic guides that East Asian text may carry.
class StringItemText {
 public:
  void Start(std::string_view name) {
    if (name == "rPh") ++phonetic_;
    if (name == "t" && phonetic_ == 0) in_t_ = true;
  }
  void End(std::string_view name) {
    if (name == "rPh" && phonetic_ > 0) --phonetic_;
    if (name == "t") in_t_ = false;
  }
  bool collecting() const { return in_t_; }
  // One object serves many items, so state left by the previous one must be cleared before the
  // next starts.
  void Reset() {
    in_t_ = false;
    phonetic_ = 0;
  }

 private:
  bool in_t_ = false;
  int phonetic_ = 0;
};

class SharedStringsHandler final : public XMLHandler {
 public:
  explicit SharedStringsHandler(StringTable& table) : table_(table) {}
  Status Start(std::string_view name, const Attrs&) override {
    if (name == "si") {
      in_si_ = true;
      item_.Reset();
    } else if (in_si_) {
      item_.Start(name);
    }
    return Ok();
  }
  Status End(std::string_view name) override {
    if (name == "si" && in_si_) {
      in_si_ = false;
      // An item without text gets an entry too. Cells refer to strings by position, so leaving one
      // out would shift every later string.
      table_.ends.push_back(table_.text.size());
    } else if (in_si_) {
      item_.End(name);
    }
    return Ok();
  }
  void Text(std::string_view t) override {
    if (in_si_ && item_.collecting()) table_.text.append(t);
  }

 private:
  StringTable& table_;
  bool in_si_ = false;
  StringItemText item_;
};

struct Styles {
  std::map<int64_t, std::string> custom;  // numFmtId -> format code
  std::vector<int64_t> xf_formats;        // cell style index -> numFmtId

  // Goes from the cell's style index to a format id, then to its code; a custom code takes
  // precedence over a built-in one with the same id. A style out of range gives an empty code,
  // which shows as General. The view may point into custom, so it must not outlive a change there.
  std::string_view CodeOf(int64_t style) const {
    if (style < 0 || static_cast<size_t>(style) >= xf_formats.size()) return {};
    int64_t id = xf_formats[static_cast<size_t>(style)];
    if (auto it = custom.find(id); it != custom.end()) return it->second;
    // Clamping comes before the cast so that a large id cannot wrap onto a built-in one:
    // 4294967300 would turn into 4 in a 32-bit int, but becomes 1000 here.
    return BuiltinNumberFormat(static_cast<int>(std::clamp<int64_t>(id, -1, 1000)));
  }
};

class StylesHandler final : public XMLHandler {
 public:
  explicit StylesHandler(Styles& styles) : styles_(styles) {}
  Status Start(std::string_view name, const Attrs& a) override {
    if (name == "numFmt") {
      if (auto id = parseInt(a.Get("numFmtId").value_or(""))) {
        styles_.custom[*id] = std::string(a.Get("formatCode").value_or(""));
      }
    } else if (name == "cellXfs") {
      // xf elements also occur in cellStyleXfs, which cells do not index, so only those inside
      // cellXfs are collected.
      in_cell_xfs_ = true;
    } else if (name == "xf" && in_cell_xfs_) {
      // A missing or unreadable id is stored as 0 instead of being skipped, because the position
      // in this list is the style index.
      styles_.xf_formats.push_back(parseInt(a.Get("numFmtId").value_or("0")).value_or(0));
    }
    return Ok();
  }
  Status End(std::string_view name) override {
    if (name == "cellXfs") in_cell_xfs_ = false;
    return Ok();
  }
  void Text(std::string_view) override {}

 private:
  Styles& styles_;
  bool in_cell_xfs_ = false;
};

// ---- the sheet -----------------------------------------------------------

class SheetHandler final : public XMLHandler {
 public:
  // Keeps references only, so the tables and the output sheet must outlive the parse.
  SheetHandler(const StringTable& strings, const Styles& styles, bool date1904, Sheet& out)
      : strings_(strings), styles_(styles), date1904_(date1904), out_(out) {}

  Status Start(std::string_view name, const Attrs& a) override {
    // Inside a cell only v and is switch on collecting. The text of other children, such as the
    // formula in f, is dropped by Text.
    if (in_cell_) {
      if (name == "v") {
        in_v_ = true;
      } else if (name == "is") {
        in_is_ = true;
        item_.Reset();
      } else if (in_is_) {
        item_.Start(name);
      }
      return Ok();
    }
    if (name == "row" && in_data_) {
      // The row number is optional; a row without one follows the row before it, so after row 5
      // comes row 6. Cells without a reference count on in the same way from col_.
      if (auto r = a.Get("r")) {
        auto n = parseInt(*r);
        if (!n || *n < 1 || *n > kMaxRows) return Fail(Errorf("row number {} out of range", Quote(*r)));
        row_ = static_cast<int>(*n);
      } else {
        ++row_;
        if (row_ > kMaxRows) return Fail(Errorf("more than {} rows", kMaxRows));
      }
      col_ = 0;
    } else if (name == "c" && in_data_) {
      if (auto r = a.Get("r")) {
        auto rc = CellNameToCoordinates(*r);
        if (!rc) return Fail(rc.error());
        col_ = rc->first;
      } else {
        ++col_;
        if (col_ > kMaxColumns) return Fail(Errorf("more than {} columns", kMaxColumns));
      }
      // row_ is still 0 if a cell comes before any row element, and place indexes with row_ - 1.
      if (row_ == 0) row_ = 1;
      style_ = parseInt(a.Get("s").value_or("0")).value_or(0);
      type_ = std::string(a.Get("t").value_or(""));
      // The buffers are reused from cell to cell; a cell without a value would otherwise repeat
      // the previous text.
      value_.clear();
      inline_.clear();
      in_cell_ = true;
    } else if (name == "sheetData") {
      in_data_ = true;
    } else if (name == "mergeCell") {
      if (auto ref = a.Get("ref")) out_.merged.emplace_back(*ref);
    }
    return Ok();
  }

  Status End(std::string_view name) override {
    if (in_cell_) {
      if (name == "c") {
        in_cell_ = false;
        return finishCell();
      }
      if (name == "v") in_v_ = false;
      if (name == "is") in_is_ = false;
      // in_is_ is cleared just above, so the closing tag of the inline string itself is not passed
      // on.
      if (in_is_) item_.End(name);
      return Ok();
    }
    if (name == "sheetData") in_data_ = false;
    return Ok();
  }

  void Text(std::string_view t) override {
    if (!in_cell_) return;
    // Appends because the part is parsed piece by piece and one value may arrive in several calls.
    if (in_v_) value_.append(t);
    if (in_is_ && item_.collecting()) inline_.append(t);
  }

 private:
  // Chooses the shown and stored text by cell type once the cell is complete. Both are views into
  // the string table, a member buffer or the two local buffers, which therefore have to live until
  // place has copied the text.
  Status finishCell() {
    std::string_view shown, stored;
    std::string shown_buf, stored_buf;
    if (type_ == "s") {
      auto idx = parseInt(value_);
      if (!idx) {
        // A shared-string cell without an index counts as empty; other text that is not a number
        // fails the read.
        if (TrimSpace(value_).empty()) return Ok();
        return Fail(Errorf("shared string index {} is not a number", Quote(value_)));
      }
      // StringTable::at does not check its index, so the range is checked here.
      if (*idx < 0 || static_cast<uint64_t>(*idx) >= strings_.size()) {
        return Fail(Errorf("shared string {} out of range", *idx));
      }
      shown = stored = strings_.at(static_cast<size_t>(*idx));
    } else if (type_ == "inlineStr") {
      shown = stored = inline_;
    } else if (type_ == "str" || type_ == "e" || type_ == "d") {
      shown = stored = value_;
    } else if (type_ == "b") {
      std::string_view v = TrimSpace(value_);
      // The stored text stays as the file has it, so "1" is shown as TRUE and stored as "1". Other
      // non-empty text shows FALSE.
      if (!v.empty()) shown = v == "1" || EqualFoldASCII(v, "true") ? "TRUE" : "FALSE";
      stored = v;
    } else if (auto d = parseDouble(value_)) {
      stored_buf = PlainDecimal(*d);
      shown_buf = FormatNumber(*d, styles_.CodeOf(style_), date1904_);
      stored = stored_buf;
      shown = shown_buf;
    } else {
      shown = stored = value_;
    }
    // The grids can differ in shape: 5 under ";;;" shows nothing, so only the stored grid receives
    // it.
    if (auto st = place(out_.displayed, shown); !st) return st;
    return place(out_.stored, stored);
  }

  // Grows the grid just far enough to hold the text at row_ and col_. Empty text returns before
  // any growth, which is what lets a row stop after its last cell with content. A second cell at
  // the same place overwrites the first.
  Status place(Rows& rows, std::string_view text) {
    if (text.empty()) return Ok();
    if (rows.size() < static_cast<size_t>(row_)) rows.resize(static_cast<size_t>(row_));
    auto& row = rows[static_cast<size_t>(row_) - 1];
    if (row.size() < static_cast<size_t>(col_)) {
      // Counts the padding as well: a first text in column 5 adds 5 cells. The limit is checked
      // before resize, so an oversized row is refused before its memory is taken.
      cells_ += static_cast<int64_t>(col_) - static_cast<int64_t>(row.size());
      if (cells_ > kMaxCells) return Fail(ErrSheetTooLarge);
      row.resize(static_cast<size_t>(col_));
    }
    bytes_ += static_cast<int64_t>(text.size());
    if (bytes_ > kMaxTextBytes) return Fail(ErrSheetTooLarge);
    row[static_cast<size_t>(col_) - 1].assign(text);
    return Ok();
  }

  const StringTable& strings_;
  const Styles& styles_;
  bool date1904_;
  Sheet& out_;
  bool in_data_ = false, in_cell_ = false, in_v_ = false, in_is_ = false;
  StringItemText item_;
  // Both are 1-based, and 0 means no row or cell has been seen yet.
  int row_ = 0, col_ = 0;
  int64_t style_ = 0;
  std::string type_, value_, inline_;
  int64_t cells_ = 0, bytes_ = 0;
};

}  // namespace

struct Workbook::Impl {
  std::unique_ptr<zip::Archive> archive;
  std::vector<SheetRef> sheets;
  // Same order and length as sheets, so a position in SheetNames is a valid index for ReadSheet.
  std::vector<std::string> names;
  bool date1904 = false;
  std::string strings_part, styles_part;
  bool loaded = false;
  StringTable strings;
  Styles styles;

  Status ParsePart(const std::string& part, XMLHandler& h) const {
    auto idx = archive->Find(part);
    if (!idx) return Fail(Errorf("no part {}", Quote(part)));
    XMLParser parser(h);
    auto st = archive->Read(*idx, [&parser](std::string_view piece) { return parser.Feed(piece, false); });
    // The empty final feed tells the parser that the input has ended. It is skipped after a failed
    // read, so the first error is the one reported.
    if (st) st = parser.Feed({}, true);
    if (!st) return Fail(Wrap(st.error(), part));
    return Ok();
  }

  // Both parts are optional. Without strings, any cell that refers to one fails its range check;
  // without styles, numbers show as General.
  Status LoadShared() {
    if (loaded) return Ok();
    if (!strings_part.empty() && archive->Find(strings_part)) {
      SharedStringsHandler h(strings);
      if (auto st = ParsePart(strings_part, h); !st) return st;
    }
    if (!styles_part.empty() && archive->Find(styles_part)) {
      StylesHandler h(styles);
      if (auto st = ParsePart(styles_part, h); !st) return st;
    }
    loaded = true;
    return Ok();
  }
};

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Workbook::~Workbook() = default;

Result<std::unique_ptr<Workbook>> Workbook::Open(const upload::ReaderAt& src, int64_t size, int64_t limit) {
  auto impl = std::make_unique<Impl>();
  auto archive = zip::Archive::Open(src, size, limit);
  if (!archive) return Fail(archive.error());
  impl->archive = std::move(*archive);

  // Used when the root relationships are absent or name no office document.
  std::string workbook_part = "xl/workbook.xml";
  if (impl->archive->Find("_rels/.rels")) {
    RelsHandler root;
    if (auto st = impl->ParsePart("_rels/.rels", root); !st) return Fail(st.error());
    if (const Relationship* r = root.OfType("/officeDocument")) workbook_part = resolvePart("", r->target);
  }
  if (!impl->archive->Find(workbook_part)) return Fail(Errorf("not a workbook: no part {}", Quote(workbook_part)));

  WorkbookHandler wb;
  if (auto st = impl->ParsePart(workbook_part, wb); !st) return Fail(st.error());
  impl->date1904 = wb.date1904;

  RelsHandler rels;
  std::string rels_part = relsPathOf(workbook_part);
  // A workbook without relationships still opens and lists its sheet names, but reading any of
  // them fails for lack of a part.
  if (impl->archive->Find(rels_part)) {
    if (auto st = impl->ParsePart(rels_part, rels); !st) return Fail(st.error());
  }
  // A view into workbook_part, which must stay unchanged while targets are resolved.
  std::string_view base = dirOf(workbook_part);
  for (auto& s : wb.sheets) {
    auto it = rels.rels.find(s.rel_id);
    if (it != rels.rels.end() && !it->second.external) s.part = resolvePart(base, it->second.target);
    impl->names.push_back(s.name);
  }
  impl->sheets = std::move(wb.sheets);
  const Relationship* strings = rels.OfType("/sharedStrings");
  // Without a relationship the usual file name beside the workbook part is tried; LoadShared
  // checks whether it exists.
  impl->strings_part = strings ? resolvePart(base, strings->target) : std::string(base) + "sharedStrings.xml";
  const Relationship* styles = rels.OfType("/styles");
  impl->styles_part = styles ? resolvePart(base, styles->target) : std::string(base) + "styles.xml";
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<Workbook>(new Workbook(std::move(impl)));
}

const std::vector<std::string>& Workbook::SheetNames() const { return impl_->names; }

Result<Sheet> Workbook::ReadSheet(size_t index) {
  if (index >= impl_->sheets.size()) return Fail(Errorf("no sheet {}", index));
  const SheetRef& ref = impl_->sheets[index];
  if (ref.part.empty()) return Fail(Errorf("sheet {} has no part", Quote(ref.name)));
  // Must come before the sheet is parsed, because finishCell looks up strings and styles as each
  // cell closes.
  if (auto st = impl_->LoadShared(); !st) return Fail(st.error());
  Sheet sheet;
  SheetHandler h(impl_->strings, impl_->styles, impl_->date1904, sheet);
  if (auto st = impl_->ParsePart(ref.part, h); !st) return Fail(st.error());
  return sheet;
}

Result<std::pair<int, int>> CellNameToCoordinates(std::string_view cell) {
  auto bad = [cell]() { return Fail(Errorf("invalid cell name {}", Quote(cell))); };
  size_t i = 0;
  if (i < cell.size() && cell[i] == '$') ++i;
  int64_t col = 0;
  size_t letters = i;
  while (i < cell.size() && ((cell[i] >= 'A' && cell[i] <= 'Z') || (cell[i] >= 'a' && cell[i] <= 'z'))) {
    // Letters are base-26 digits from 1 to 26: "AB" is 1 * 26 + 2 = 28, and "XFD" is 16384, the
    // last column allowed. Checking the limit after each letter also keeps a long name from
    // overflowing.
    col = col * 26 + ((cell[i] | 0x20) - 'a' + 1);
    if (col > kMaxColumns) return bad();
    ++i;
  }
  if (i == letters) return bad();
  if (i < cell.size() && cell[i] == '$') ++i;
  size_t digits = i;
  int64_t row = 0;
  while (i < cell.size() && IsDigit(cell[i])) {
    row = row * 10 + (cell[i] - '0');
    if (row > kMaxRows) return bad();
    ++i;
  }
  // Needs at least one digit, nothing after the digits and a row of 1 or more, so "A", "A1:D1" and
  // "A0" are all rejected.
  if (i == digits || i != cell.size() || row < 1) return bad();
  return std::pair<int, int>{static_cast<int>(col), static_cast<int>(row)};
}

}  // namespace cv::xlsx
