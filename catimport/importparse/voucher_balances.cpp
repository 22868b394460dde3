/*
 * Reads a voucher CSV record by record and sorts each one into a possible voucher or an issue with
 * a reason. The header row is first resolved to columns, and every later cell is looked up through
 * that index. Rows that pass all checks are held back until the end of the file, because only then
 * is it known whether their code came up again. An unreadable record or bad text fails the whole
 * file, while a bad value costs only its own row.
 */
#include "catimport/importparse/voucher_balances.h"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "catimport/csv/csv.h"
#include "catimport/importparse/field_parsers.h"
#include "internal/base/text.h"

namespace cv::importparse {

const Error ErrNoVoucherCodeColumn("no code column recognised — is this a voucher balance export?");

namespace {

constexpr std::string_view kVoucherFileBOM = "\xEF\xBB\xBF";

struct alias {
  std::string_view field;
  std::array<std::string_view, 9> names;
};

constexpr alias kVoucherHeaders[] = {
    {"code",
     {"code", "voucher code", "voucher id", "voucher_id", "id", "card code", "card number", "gutschein", "gutscheincode"}},
    {"balance", {"balance", "amount", "remaining", "remaining balance", "value", "outstanding"}},
    {"label", {"label", "holder", "holder_label", "holder label", "customer", "name"}},
    {"purpose", {"purpose", "voucher purpose", "voucher_purpose"}},
    {"status", {"status", "voucher status", "voucher_status"}},
};

// Only ASCII letters are folded; others must match the names above as written.
std::string lowerTrimmed(std::string_view s) { return ToLowerASCII(TrimUnicodeSpace(s)); }

// Trims first, so the defusing apostrophe is at the front when it is looked for: " '=Bob" becomes
// "=Bob", while a lone "'" stays.
std::string stripped(std::string_view cell) { return std::string(StripCSVDefuse(TrimUnicodeSpace(cell))); }

// Field -> column: the first column naming a field takes it.
std::map<std::string, size_t, std::less<>> voucherBalanceHeaderIndex(const std::vector<std::string>& header) {
  std::map<std::string, size_t, std::less<>> idx;
  for (size_t col = 0; col < header.size(); ++col) {
    const std::string name = lowerTrimmed(header[col]);
    for (const alias& a : kVoucherHeaders) {
      if (std::find(a.names.begin(), a.names.end(), name) != a.names.end()) idx.emplace(a.field, col);
    }
  }
  return idx;
}

// Hyphens and spaces count as underscores, so "Single-Purpose" matches.
bool isSinglePurposeValue(std::string_view v) {
  std::string s = lowerTrimmed(v);
  std::replace_if(s.begin(), s.end(), [](char c) { return c == '-' || c == ' '; }, '_');
  return s == "single_purpose";
}

// Any other status counts as active, an empty one or a missing column included.
bool isNotActiveStatusValue(std::string_view v) {
  const std::string s = lowerTrimmed(v);
  return s == "void" || s == "redeemed";
}

}  // namespace

Result<VoucherBalances> ParseVoucherBalances(upload::Reader& in, int decimals) {
  csv::Reader reader(in, {.delimiter = ',', .lazy_quotes = false});
  std::vector<std::string> header;
  if (auto st = reader.Read(header); !st) return Fail(Wrap(st.error(), "read header"));
  // Left in place, the mark would be part of the first header name, and "code" would not be
  // recognised there.
  if (!header.empty() && header[0].starts_with(kVoucherFileBOM)) header[0].erase(0, kVoucherFileBOM.size());
  const auto idx = voucherBalanceHeaderIndex(header);
  if (!idx.contains("code")) return Fail(ErrNoVoucherCodeColumn);

  VoucherBalances out;
  // Codes of the first valid row of each, in order; later valid rows of a code.
  std::vector<VoucherBalanceItem> first;
  std::unordered_map<std::string, size_t> first_of;
  std::unordered_map<std::string, std::vector<int64_t>> later;
  std::vector<std::string> rec;
  // Counts records, not lines: the reader passes over blank lines, so a row after one gets the
  // next number without a gap.
  for (int64_t num = 2;; ++num) {
    auto st = reader.Read(rec);
    if (!st) {
      if (Is(st.error(), upload::ErrEOF)) break;
      return Fail(Wrap(st.error(), fmt::format("row {}", num)));
    }
    // Looks at every cell of the record, those in columns nobody reads included.
    for (const std::string& cell : rec) {
      // A second file run on, or a file in another code page, would import
      // codes that no card carries.
      if (!ValidUTF8(cell) || cell.find(kVoucherFileBOM) != std::string::npos) {
        return Fail(Error(fmt::format("row {}: text is not UTF-8 or holds a byte-order mark", num)));
      }
    }
    // The view points into rec, which the next Read refills; what must outlive the row is copied
    // by stripped.
    auto cell = [&](std::string_view field) -> std::string_view {
      auto it = idx.find(field);
      if (it == idx.end() || it->second >= rec.size()) return {};
      return rec[it->second];
    };
    const std::string code = stripped(cell("code"));
    auto issue = [&](std::string reason) { out.Issues.push_back({num, code, std::move(reason)}); };
    if (code.empty()) {
      issue("missing_code");
      continue;
    }
    if (isSinglePurposeValue(cell("purpose"))) {
      issue("single_purpose");
      continue;
    }
    if (isNotActiveStatusValue(cell("status"))) {
      issue("not_active");
      continue;
    }
    auto balance = ParsePrice(TrimUnicodeSpace(cell("balance")), decimals);
    if (!balance) {
      issue("bad_balance");
      continue;
    }
    // A negative balance has already failed in ParsePrice as bad_balance, so only zero is left to
    // refuse.
    if (*balance == 0) {
      issue("non_positive_balance");
      continue;
    }
    // Only rows that passed every check reach this point, so a bad row does not make its code a
    // duplicate. Codes are compared trimmed and with their case.
    if (first_of.contains(code)) {
      later[code].push_back(num);
      continue;
    }
    first_of.emplace(code, first.size());
    first.push_back({num, code, *balance, stripped(cell("label"))});
  }
  // With D valid on rows 2, 5 and 7, no voucher is made and the three issues follow the row issues
  // in that order.
  for (VoucherBalanceItem& item : first) {
    auto dup = later.find(item.Code);
    if (dup == later.end()) {
      out.Items.push_back(std::move(item));
      continue;
    }
    out.Issues.push_back({item.RowNum, item.Code, "duplicate_code_in_file"});
    for (int64_t num : dup->second) out.Issues.push_back({num, item.Code, "duplicate_code_in_file"});
  }
  return out;
}

}  // namespace cv::importparse
