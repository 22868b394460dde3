#pragma once
// The receipt prefixes that give each till of a shop a numbering lane of its
// own: "1-" for the first main till, "M" and eight hex digits (or one to
// three letters) for a main till that replaced another, and a till number
// from 2 to 9999 ("5-" or "T5-") for every other till. The empty prefix is a
// main till from before prefixes. None of the plain functions can fail.

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::db {
class Querier;
}

namespace cv::sales {

// The lane a receipt number is numbered in: its prefix, all but its
// trailing digits ("3-" of "3-000000002", "" of "000000123").
std::string_view ReceiptLaneOf(std::string_view receipt_no);
// The till number of a till-number prefix (blanks around it ignored), else 0.
int tillNoOf(std::string_view prefix);
// A main till's replacement or letter lane ("M0a1b2c3d-", "AB-"); not trimmed.
bool IsReplacementMainTillPrefix(std::string_view prefix);
// Whether the prefix is a lane this system numbers orders for. Not trimmed:
// callers trim first.
bool laneKnown(std::string_view prefix);
// The replacement lane of a main till: "M" and the first 8-digit window of its
// own id that differs from the replaced till's id, "-".
std::string ReplacementMainTillPrefix(std::string_view own_id, std::string_view replaced_id);

// Every prefix taken in the shop as far as this till knows: granted to the
// roster's tills, on live or archived receipts of till-number lanes, its own,
// and those of the copied sales of other tills. Trimmed.
Result<std::set<std::string>> receiptPrefixesInUse(const Context& ctx, db::Querier& q);

// The prefixes on the copied sales of the other tills. Until that copy exists
// there are none; its store installs the reader here.
using MirrorPrefixReader = std::function<Result<std::set<std::string>>(const Context&, db::Querier&)>;
void setMirrorReceiptPrefixReader(MirrorPrefixReader reader);
Result<std::set<std::string>> mirrorReceiptPrefixesInUse(const Context& ctx, db::Querier& q);

}  // namespace cv::sales
