/*
 * Takes a customer out of parked baskets by rewriting their JSON payloads and, where the label was
 * the customer's name, the label too. Live held sales are done first and archived ones second, by
 * one routine that gets the table as a parameter. It opens no transaction: after an error, rows
 * already rewritten stay so until the caller rolls back.
 */
#include "internal/customers/held_sales_customer.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/db/db.h"

namespace cv::customers {

namespace {

// The two tables a customer is stripped from; their names come from here
// only.
enum class HeldTable { kLive, kArchive };

std::string_view tableName(HeldTable t) { return t == HeldTable::kLive ? "held_sales" : "held_sales_archive"; }

struct Hit {
  int64_t rowid = 0;
  std::string label;
  std::string payload;
  std::string created_at;
};

// The whole text has to be a number: from_chars stops at the first other character, so "1a" leaves
// p short of the end and is refused.
bool readInt(std::string_view s, int& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

Status stripFrom(const Context& ctx, db::Querier& tx, HeldTable table, std::string_view customer_id, bool renew) {
  const std::string_view name = tableName(table);
  auto fail = [&](const Error& e) { return Fail(Wrap(e, fmt::format("strip customer from {}", name))); };
  // All matches are collected and the cursor is closed with the inner block before the first
  // update, so no row is changed under an open read.
  std::vector<Hit> hits;
  {
    // json_extract raises an error on malformed JSON, so json_valid stands before it and such
    // payloads are passed over.
    auto rows = tx.Query(ctx,
                         fmt::format("SELECT rowid, label, payload, created_at FROM {} WHERE json_valid(payload) "
                                     "AND json_extract(payload, '$.customer_id') = ?",
                                     name),
                         customer_id);
    if (!rows) return fail(rows.error());
    while (rows->Next()) {
      Hit h;
      if (auto st = rows->Scan(h.rowid, h.label, h.payload, h.created_at); !st) return fail(st.error());
      hits.push_back(std::move(h));
    }
    if (auto st = rows->Err(); !st) return fail(st.error());
  }
  for (Hit& h : hits) {
    std::string payload;
    std::string customer_name;
    try {
      auto obj = nlohmann::json::parse(h.payload);
      if (!obj.is_object()) return fail(Error("payload is not a JSON object"));
      if (auto it = obj.find("customer_name"); it != obj.end() && it->is_string()) {
        customer_name = it->get<std::string>();
      }
      obj.erase("customer_id");
      obj.erase("customer_name");
      // The object is written anew, with its keys in alphabetical order and without spacing, so
      // the text can differ from the stored one in more than the two keys.
      payload = obj.dump();
    } catch (const nlohmann::json::exception& e) {
      return fail(Error(e.what()));
    }
    std::string_view trimmed_name = TrimUnicodeSpace(customer_name);
    // The test for an empty name keeps a blank label from counting as the name of a nameless
    // customer.
    if (!trimmed_name.empty() && trimmed_name == TrimUnicodeSpace(h.label)) h.label = heldSaleClockLabel(h.created_at);
    // Both statements take the same three values in the same order, so one call below serves
    // either.
    std::string sql = table == HeldTable::kLive && renew
                          ? fmt::format(
                                "UPDATE {} SET payload = ?, label = ?, updated_at = datetime('now') "
                                "WHERE rowid = ?",
                                name)
                          : fmt::format("UPDATE {} SET payload = ?, label = ? WHERE rowid = ?", name);
    if (auto r = tx.Exec(ctx, sql, payload, h.label, h.rowid); !r) return fail(r.error());
  }
  return Ok();
}

}  // namespace

std::string heldSaleClockLabel(std::string_view created_at) {
  // "YYYY-MM-DD HH:MM:SS", exactly.
  if (created_at.size() != 19 || created_at[4] != '-' || created_at[7] != '-' || created_at[10] != ' ' ||
      created_at[13] != ':' || created_at[16] != ':') {
    return "";
  }
  CivilTime c{};
  if (!readInt(created_at.substr(0, 4), c.year) || !readInt(created_at.substr(5, 2), c.month) ||
      !readInt(created_at.substr(8, 2), c.day) || !readInt(created_at.substr(11, 2), c.hour) ||
      !readInt(created_at.substr(14, 2), c.minute) || !readInt(created_at.substr(17, 2), c.second)) {
    return "";
  }
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31 || c.hour > 23 || c.minute > 59 || c.second > 60) {
    return "";
  }
  // The text is read as UTC and shifted by the offset valid at that moment, not today's: with 3600
  // seconds, 09:05 becomes "10:05".
  Time t = FromCivil(c, 0);
  CivilTime local = Civil(t, LocalOffsetSeconds(t));
  return fmt::format("{:02}:{:02}", local.hour, local.minute);
}

Status stripCustomerFromHeldSales(const Context& ctx, db::Querier& tx, std::string_view customer_id, bool renew) {
  // An empty id would otherwise match payloads that hold an empty customer_id.
  if (customer_id.empty()) return Ok();
  if (auto st = stripFrom(ctx, tx, HeldTable::kLive, customer_id, renew); !st) return st;
  return stripFrom(ctx, tx, HeldTable::kArchive, customer_id, renew);
}

}  // namespace cv::customers
