#include "internal/dbtest/query_plans.h"

#include <fmt/format.h>

#include <map>
#include <regex>
#include <set>

#include "internal/db/db.h"

namespace cv::dbtest {

namespace {

// The columns whose equality picks out the rows of one sale (or of one of
// its lines, links, legs or audit entries) rather than a class of sales. A
// display number is shared by many sales over the years, but its index
// keeps them in time order, and it is only ever asked for its latest.
const std::set<std::string, std::less<>> kIdentifying = {
    "id",         "rowid",          "sale_id",     "original_sale_id", "sale_line_id",        "refund_of_line_id",
    "receipt_no", "display_no",     "entity_id",   "idempotency_key",  "voucher_id",          "return_sale_id",
    "payment_id", "tracking_token", "original_payment_id"};

struct schemaTables {
  std::set<std::string, std::less<>> tables;  // every table
  std::set<std::string, std::less<>> books;   // the ones that grow with the sales
  std::map<std::string, std::string, std::less<>> index_table;
};

Result<schemaTables> readSchema(const Context& ctx, db::DB& db) {
  schemaTables out;
  auto rows = db.Query(ctx, "SELECT type, name, tbl_name FROM sqlite_schema WHERE type IN ('table', 'index')");
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    std::string type, name, table;
    if (auto st = rows->Scan(type, name, table); !st) return Fail(st.error());
    if (type == "index") {
      out.index_table[name] = table;
    } else if (!name.starts_with("sqlite_")) {
      out.tables.insert(name);
    }
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  for (const auto& t : out.tables) {
    if (t == "sales" || t == "mirror_sales" || t == "audit_log" || t == "stock_movements") {
      out.books.insert(t);
      continue;
    }
    auto cols = db.Query(ctx, "SELECT name FROM pragma_table_info(?) WHERE name IN ('sale_id', 'original_sale_id', "
                              "'sale_line_id')", t);
    if (!cols) return Fail(cols.error());
    if (cols->Next()) out.books.insert(t);
    if (auto st = cols->Err(); !st) return Fail(st.error());
  }
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// What each name a statement reads through stands for: a table's own name,
// or an alias given after it. One alias may stand for several tables in one
// statement (its subqueries name their own).
std::multimap<std::string, std::string> aliasesOf(std::string_view sql, const schemaTables& schema) {
  static const std::regex kNamed(R"(\b(?:FROM|JOIN|UPDATE|INTO)\s+([A-Za-z_]\w*)(?:\s+(?:AS\s+)?([A-Za-z_]\w*))?)",
                                 std::regex::icase);
  static const std::regex kListed(R"(,\s*([A-Za-z_]\w*)\s+(?:AS\s+)?([A-Za-z_]\w*))", std::regex::icase);
  static const std::set<std::string> kKeywords = {"WHERE", "ON",    "JOIN",  "LEFT",   "INNER", "CROSS", "USING",
                                                  "SET",   "VALUES", "ORDER", "GROUP",  "LIMIT", "AS",    "NATURAL",
                                                  "UNION", "EXCEPT", "WINDOW", "SELECT", "DEFAULT", "INDEXED", "NOT",
                                                  "HAVING", "RETURNING"};
  std::multimap<std::string, std::string> out;
  const std::string text(sql);
  for (const std::regex* re : {&kNamed, &kListed}) {
    for (auto it = std::sregex_iterator(text.begin(), text.end(), *re); it != std::sregex_iterator(); ++it) {
      const std::string table = (*it)[1];
      if (!schema.tables.contains(table)) continue;
      out.emplace(table, table);
      const std::string alias = (*it)[2];
      if (!alias.empty() && !kKeywords.contains(upper(alias))) out.emplace(alias, table);
    }
  }
  return out;
}

// Whether one line of a plan walks a table of the books. A delete whose
// search is bounded by a time from above prunes what the books no longer
// keep: it reads only the rows it removes.
bool walks(std::string_view line, const std::multimap<std::string, std::string>& aliases, const schemaTables& schema,
           bool prune) {
  static const std::regex kStep(R"(^(SCAN|SEARCH) (\S+)(?: (.*))?$)");
  static const std::regex kIndex(R"(USING (?:COVERING )?INDEX (\S+))");
  static const std::regex kEquality(R"((\w+)=\?)");
  std::smatch m;
  const std::string text(line);
  if (!std::regex_match(text, m, kStep)) return false;
  const bool scan = m[1] == "SCAN";
  const std::string name = m[2], rest = m[3];
  std::set<std::string> tables;
  std::smatch idx;
  if (std::regex_search(rest, idx, kIndex)) {
    if (auto it = schema.index_table.find(idx[1].str()); it != schema.index_table.end()) tables.insert(it->second);
  }
  if (tables.empty()) {
    auto [b, e] = aliases.equal_range(name);
    for (auto it = b; it != e; ++it) tables.insert(it->second);
    if (tables.empty() && schema.tables.contains(name)) tables.insert(name);
  }
  bool books = false;
  for (const auto& t : tables) books = books || schema.books.contains(t);
  if (!books) return false;
  // An index built for the statement reads the whole table first.
  if (scan || rest.find("AUTOMATIC") != std::string::npos) return true;
  for (auto it = std::sregex_iterator(rest.begin(), rest.end(), kEquality); it != std::sregex_iterator(); ++it) {
    if (kIdentifying.contains((*it)[1].str())) return false;
  }
  static const std::regex kBefore(R"(\w+_at<\?)");
  return !(prune && std::regex_search(rest, kBefore));
}

}  // namespace

Result<std::vector<std::string>> QueryPlan(const Context& ctx, db::DB& db, std::string_view sql) {
  auto st = db.Prepare(ctx, "EXPLAIN QUERY PLAN " + std::string(sql));
  if (!st) return Fail(st.error());
  for (int i = 1; i <= st->ParamCount(); ++i) {
    if (auto b = st->BindNull(i); !b) return Fail(b.error());
  }
  std::vector<std::string> out;
  for (;;) {
    auto more = st->Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
    out.emplace_back(st->Text(3));
  }
  return out;
}

std::vector<std::string> WalksOfTheBooks(const Context& ctx, db::DB& db, const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  auto schema = readSchema(ctx, db);
  if (!schema) return {fmt::format("the schema does not read: {}", schema.error().message())};
  for (const auto& sql : texts) {
    auto plan = QueryPlan(ctx, db, sql);
    if (!plan) {
      out.push_back(fmt::format("{}\n  (no plan: {})", sql, plan.error().message()));
      continue;
    }
    const auto aliases = aliasesOf(sql, *schema);
    static const std::regex kDelete(R"(^\s*DELETE\s)", std::regex::icase);
    const bool prune = std::regex_search(sql, kDelete);
    bool walked = false;
    for (const auto& line : *plan) walked = walked || walks(line, aliases, *schema, prune);
    if (!walked) continue;
    std::string shown = sql;
    for (const auto& line : *plan) shown += "\n  | " + line;
    out.push_back(std::move(shown));
  }
  return out;
}

}  // namespace cv::dbtest
