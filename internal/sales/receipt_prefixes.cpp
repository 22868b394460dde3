/*
 * Decides which receipt prefixes are numbering lanes, builds the lane of a replacement main till
 * and collects the prefixes already taken. The form checks work on the text alone, and laneKnown
 * joins them into one answer. The prefixes in use come from one query over roster, receipts and
 * settings, joined with what an installed reader reports; that reader is the only shared state and
 * is guarded by a mutex.
 */
#include "internal/sales/receipt_prefixes.h"

#include <mutex>

#include "internal/base/text.h"
#include "internal/db/db.h"

namespace cv::sales {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

// "^M[0-9a-f]{8}-$"
bool isReplacementForm(std::string_view p) {
  // The length is tested first, so front() and back() are never called on an empty view.
  if (p.size() != 10 || p.front() != 'M' || p.back() != '-') return false;
  for (char c : p.substr(1, 8)) {
    if (!isLowerHex(c)) return false;
  }
  return true;
}

// "^[A-HJ-LNPQSU-Z]{1,3}-$": capitals other than I, M, O, R and T, which
// would read as a digit or as another lane's mark.
bool isLetterForm(std::string_view p) {
  if (p.size() < 2 || p.size() > 4 || p.back() != '-') return false;
  for (char c : p.substr(0, p.size() - 1)) {
    if (c < 'A' || c > 'Z' || c == 'I' || c == 'M' || c == 'O' || c == 'R' || c == 'T') return false;
  }
  return true;
}

// Brings an id to exactly 32 lower-case hex digits: a leading "till-" and everything that is not
// hex are dropped, and the rest is padded with zeros or cut. "abc" becomes "abc" and 29 zeros.
std::string normaliseTillID(std::string_view id) {
  if (id.size() > 4 && id.substr(0, 5) == "till-") id.remove_prefix(5);
  std::string out;
  for (char c : id) {
    if (c == '-') continue;
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (isLowerHex(l)) out.push_back(l);
  }
  out.resize(32, '0');
  return out;
}

std::mutex mirror_mu;
// A static inside a function is built on first use, so a reader can be installed even while other
// globals are still being initialised.
MirrorPrefixReader& mirrorReader() {
  static MirrorPrefixReader reader;
  return reader;
}

}  // namespace

// The result is a view into receipt_no and lives no longer than the text behind it.
std::string_view ReceiptLaneOf(std::string_view receipt_no) {
  size_t end = receipt_no.size();
  while (end > 0 && isDigit(receipt_no[end - 1])) --end;
  return receipt_no.substr(0, end);
}

// At most four digits pass the length check, so n cannot exceed 9999 or overflow. "1-" is well
// formed but yields 0, which is why laneKnown tests it by itself.
int tillNoOf(std::string_view prefix) {
  std::string_view p = TrimSpace(prefix);
  if (!p.empty() && p.front() == 'T') p.remove_prefix(1);
  // "^T?([2-9]|[1-9][0-9]{1,3})-$"
  if (p.size() < 2 || p.size() > 5 || p.back() != '-') return 0;
  std::string_view digits = p.substr(0, p.size() - 1);
  if (digits.front() == '0') return 0;
  int n = 0;
  for (char c : digits) {
    if (!isDigit(c)) return 0;
    n = n * 10 + (c - '0');
  }
  return n >= 2 ? n : 0;
}

bool IsReplacementMainTillPrefix(std::string_view prefix) { return isReplacementForm(prefix) || isLetterForm(prefix); }

bool laneKnown(std::string_view prefix) {
  return prefix.empty() || prefix == "1-" || tillNoOf(prefix) > 0 || IsReplacementMainTillPrefix(prefix);
}

std::string ReplacementMainTillPrefix(std::string_view own_id, std::string_view replaced_id) {
  std::string own = normaliseTillID(own_id);
  std::string window = own.substr(0, 8);
  if (!replaced_id.empty()) {
    std::string theirs = normaliseTillID(replaced_id).substr(0, 8);
    // Compares each of the four windows of the own id with the first eight digits of the other.
    // For 0a1b2c3d4e5f6789... against 0A1B2C3D-ffff the first window is equal, so 4e5f6789 is
    // taken. If all four are equal, the first stays.
    for (size_t at = 0; at < 32; at += 8) {
      if (own.compare(at, 8, theirs) != 0) {
        window = own.substr(at, 8);
        break;
      }
    }
  }
  return "M" + window + "-";
}

void setMirrorReceiptPrefixReader(MirrorPrefixReader reader) {
  std::lock_guard lock(mirror_mu);
  mirrorReader() = std::move(reader);
}

Result<std::set<std::string>> mirrorReceiptPrefixesInUse(const Context& ctx, db::Querier& q) {
  MirrorPrefixReader reader;
  {
    // Copied under the lock but called after it is released, so a slow query does not hold the
    // mutex and the reader may itself install another.
    std::lock_guard lock(mirror_mu);
    reader = mirrorReader();
  }
  // Calling an empty std::function would throw, so no reader means no prefixes.
  if (!reader) return std::set<std::string>{};
  return reader(ctx, q);
}

Result<std::set<std::string>> receiptPrefixesInUse(const Context& ctx, db::Querier& q) {
  // The GLOB patterns pick only receipts that start with a digit from 1 to 9, or with T and a
  // digit, and contain a hyphen. Each is cut after its first hyphen: "T2-000000001" gives "T2-".
  auto rows = q.Query(ctx,
                      "SELECT receipt_prefix FROM tills WHERE receipt_prefix <> '' "
                      "UNION SELECT substr(receipt_no, 1, instr(receipt_no, '-')) FROM sales "
                      "WHERE receipt_no GLOB 'T[0-9]*-*' OR receipt_no GLOB '[1-9]*-*' "
                      "UNION SELECT substr(receipt_no, 1, instr(receipt_no, '-')) FROM sales_archive "
                      "WHERE receipt_no GLOB 'T[0-9]*-*' OR receipt_no GLOB '[1-9]*-*' "
                      "UNION SELECT value FROM settings WHERE key = 'sync.receipt_prefix' AND value <> ''");
  if (!rows) return Fail(Wrap(rows.error(), "receipt prefixes in use"));
  std::set<std::string> out;
  while (rows->Next()) {
    std::string p;
    if (auto st = rows->Scan(p); !st) return Fail(Wrap(st.error(), "scan receipt prefix"));
    // UNION compares the raw text, so " 4- " and "4-" may both arrive; trimmed, they fall together
    // in the set.
    out.emplace(TrimSpace(p));
  }
  // Next() also ends the loop on an error, and a short list would pass a taken prefix off as free.
  if (auto err = rows->Err(); !err) return Fail(err.error());
  auto mirrored = mirrorReceiptPrefixesInUse(ctx, q);
  if (!mirrored) return Fail(mirrored.error());
  for (const auto& p : *mirrored) out.emplace(TrimSpace(p));
  return out;
}

}  // namespace cv::sales
