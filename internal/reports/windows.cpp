/*
 * Turns time windows into SQLite conditions over datetime() values, with the bound texts to
 * compare against. Windows include their start and exclude their end, so adjoining ones share no
 * row. A zero start means no lower bound, which some conditions express by leaving the bound out
 * and others by binding the earliest text. The arguments are listed in placeholder order, and a
 * bound used twice is listed twice.
 */
#include "internal/reports/windows.h"

#include <fmt/format.h>

namespace cv::reports {

namespace {

// Has the layout of datetime()'s result, zero-padded, so that comparing the texts compares the
// times.
std::string boundText(Time t) {
  if (t == Time{}) return "0001-01-01 00:00:00";
  CivilTime c = Civil(t, 0);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// Lists the columns in order of preference, the first that isn't NULL winning. Alias "s" with the
// sale columns gives COALESCE(s.recorded_at, s.completed_at, s.created_at).
std::string arrival(std::string_view alias, std::string_view first, std::string_view rest) {
  std::string prefix = alias.empty() ? std::string() : std::string(alias) + ".";
  std::string out = "COALESCE(";
  out += prefix;
  out += first;
  for (size_t pos = 0; pos < rest.size();) {
    size_t comma = rest.find(',', pos);
    std::string_view col = rest.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    out += ", ";
    out += prefix;
    out += col;
    // Needed to end the loop: npos + 1 wraps to 0 and would start the list over.
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  out += ")";
  return out;
}

}  // namespace

std::pair<std::string, std::string> windowArgs(Time from, Time to) { return {boundText(from), boundText(to)}; }

InstantWindow instantWindow(std::string_view expr, Time from, Time to) {
  auto [f, t] = windowArgs(from, to);
  if (from == Time{}) return {fmt::format("datetime({}) < datetime(?)", expr), {t}};
  return {fmt::format("(datetime({0}) >= datetime(?) AND datetime({0}) < datetime(?))", expr), {f, t}};
}

namespace {

std::string aliased(std::string_view alias, std::string_view name) {
  return alias.empty() ? std::string(name) : fmt::format("{}.{}", alias, name);
}

}  // namespace

// The end is bound twice, for the creation and for the void. A voided sale without voided_at falls
// back to its creation time, which lies before the end, so it isn't counted.
InstantWindow createdSalesCounted(Time from, Time to, std::string_view alias) {
  auto [f, t] = windowArgs(from, to);
  const std::string created = aliased(alias, "created_at"), status = aliased(alias, "status");
  // Completed and voided sales walked apart, status first, as the index on
  // (status, datetime(created_at)) holds them.
  return {fmt::format("{0} IN ('completed', 'voided') AND datetime({1}) >= datetime(?) AND datetime({1}) < "
                      "datetime(?) AND ({0} = 'completed' OR ({2} IS NOT NULL AND "
                      "datetime(COALESCE({3}, {1})) >= datetime(?)))",
                      status, created, aliased(alias, "completed_at"), aliased(alias, "voided_at")),
          {f, t, t}};
}

// The start is bound again as the limit for the creation time. A void without its own time can't
// match, as created_at would have to lie on both sides of the start.
std::optional<InstantWindow> createdSalesVoidedEarlier(Time from, Time to, std::string_view alias) {
  if (from == Time{}) return std::nullopt;
  auto [f, t] = windowArgs(from, to);
  const std::string created = aliased(alias, "created_at");
  const std::string voided = fmt::format("COALESCE({}, {})", aliased(alias, "voided_at"), created);
  return InstantWindow{fmt::format("{0} = 'voided' AND {1} IS NOT NULL AND datetime({2}) >= datetime(?) AND "
                                   "datetime({2}) < datetime(?) AND datetime({3}) < datetime(?)",
                                   aliased(alias, "status"), aliased(alias, "completed_at"), voided, created),
                       {f, t, f}};
}

// A sale created on the 13th but recorded on the 14th arrives on the 14th.
std::string saleArrivalCol(std::string_view alias) { return arrival(alias, "recorded_at", "completed_at,created_at"); }

std::string eventArrivalCol(std::string_view alias) { return arrival(alias, "received_at", "created_at"); }

// Accepts exactly HH:MM up to 23:59 and gives the default start for the rest: "05:30" is read as 5
// and 30, while "5:30" and "24:00" fall back. The length test comes first because the others index
// into the text.
BusinessDayStart ParseBusinessDayStart(std::string_view s) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.size() != 5 || s[2] != ':' || !digit(s[0]) || !digit(s[1]) || !digit(s[3]) || !digit(s[4])) return {};
  int h = (s[0] - '0') * 10 + (s[1] - '0');
  int m = (s[3] - '0') * 10 + (s[4] - '0');
  if (h > 23 || m > 59) return {};
  return {h, m};
}

// The signs are turned to move a time back: a start of 05:30 gives "-5 hours" and "-30 minutes",
// which take 04:00 to 22:30 of the day before.
std::pair<std::string, std::string> businessDayModifiers(BusinessDayStart start) {
  return {fmt::format("{} hours", -start.hours), fmt::format("{} minutes", -start.minutes)};
}

}  // namespace cv::reports
