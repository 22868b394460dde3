/*
 * Decides from one environment variable and two settings rows, read afresh on each call with
 * nothing cached. The off switches are asked first, and an "off" in the environment answers
 * without a query.
 */
#include "internal/salesmirror/copy_switch.h"

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>

#include "internal/base/text.h"
#include "internal/db/querier.h"

namespace cv::salesmirror {

namespace {

// A setting that cannot be read reads as unset: the copy stays as it is off.
std::string setting(const Context& ctx, db::Querier& q, std::string_view key) {
  // Optional, so that a NULL value can be scanned and then reads as empty.
  std::optional<std::string> v;
  if (!q.QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", key).Scan(v)) return {};
  return std::string(TrimSpace(v.value_or("")));
}

}  // namespace

bool CopyOffInEnvironment() {
  const char* v = std::getenv("CV_SALES_MIRROR");
  if (!v) return false;
  // " OFF " matches after trimming and lowering; "0" or "false" does not.
  std::string s = TrimmedCopy(v);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "off";
}

bool CopyOffHere(const Context& ctx, db::Querier& q) {
  return CopyOffInEnvironment() || setting(ctx, q, "sync.sales_mirror_off") == "1";
}

bool CopyOn(const Context& ctx, db::Querier& q) {
  return !CopyOffHere(ctx, q) && setting(ctx, q, "sales_mirror.enabled") == "1";
}

}  // namespace cv::salesmirror
