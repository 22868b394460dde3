#pragma once
// The note that explains late entries: rows another till made before the
// previous day close that reached this till only after it. They are already
// in the report's totals; the note says so, per originating till, so that
// nobody reads them as money on top. It ends the Z paper and heads the
// archived report's row on the reports page. Pure; safe from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/reports/eod_report.h"

namespace cv::pages::papers {

struct eodLateTillView {
  std::string Name;
  std::string ShortID;  // the first 8 characters of the till id
  int64_t Entries = 0;  // sales + refunds + drawer opens + cleared baskets
  int64_t Gross = 0;
  int64_t SalesCount = 0;
  int64_t RefundCount = 0;
  int64_t RefundTotal = 0;  // positive
  int64_t ClearedCount = 0;
  int64_t ClearedTotal = 0;  // 0 when the till recorded none
  int64_t NoSaleCount = 0;
  std::string EarliestOrigin;
  bool operator==(const eodLateTillView&) const = default;
};

struct eodLateView {
  std::string EarliestOrigin;
  std::vector<eodLateTillView> Tills;
  bool HasSales = false;
  bool HasRefunds = false;
  bool HasCleared = false;
  bool HasNoSale = false;
  bool HasPerTillEarliest = false;
  // One till without a cleared-basket total turns the whole column to counts.
  bool ClearedAsCount = false;
  bool operator==(const eodLateView&) const = default;
};

// Nothing for absent entries or entries without a till.
std::optional<eodLateView> eodLateNoteView(const std::optional<reports::EODLateEntries>& late);

// How the paper that carries the note writes its texts.
struct lateNoteFormat {
  // A message key's text in the paper's locale ("%d" left for the caller).
  std::function<std::string(std::string_view key)> T;
  std::function<std::string(int64_t minor)> Money;
  // An RFC 3339 time as local date and 24-hour time in ASCII digits; "" when unreadable.
  std::function<std::string(std::string_view rfc3339)> DateTime;
};

// The paper lines of the note (42 columns); none for absent entries or
// entries without a till.
std::vector<std::string> eodLateNoteFooter(const std::optional<reports::EODLateEntries>& late,
                                           const lateNoteFormat& f);

// The till's name, else "Other till" with the first 8 characters of its id; trimmed.
std::string lateTillLabel(const std::function<std::string(std::string_view)>& T, std::string_view till_id,
                          std::string_view name);

// The first n characters (code points) of s; s whole when shorter.
std::string firstChars(std::string_view s, size_t n);

}  // namespace cv::pages::papers
