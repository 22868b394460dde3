// The sales a period counts (its completed ones, and those voided only after
// it) broken down by one dimension each. Only sales of type "sale" count:
// returns and voids are in none of these figures.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/reports/line_shares.h"
#include "internal/sales/quantities.h"
#include "internal/reports/reports_internal.h"
#include "internal/reports/reports_repo.h"

namespace cv::reports {

namespace {

// A line's item is its own or its variant's; a line whose item is gone still
// counts, under the empty name where a dimension needs the item.
constexpr std::string_view kLinesFrom =
    "FROM sales s JOIN sale_lines l ON l.sale_id = s.id "
    "LEFT JOIN item_variants v ON v.id = l.variant_id "
    "LEFT JOIN items i ON i.id = COALESCE(l.item_id, v.item_id) ";

// Of the sales a window counts (its condition holds the status), the sales
// proper, not the returns.
constexpr std::string_view kSold = "s.sale_type = 'sale' AND ";

struct Texts {
  std::string_view query;
  std::string_view scan;
};

// Per operator, the sales they rang up and what those took after the basket's
// discounts and charges, less tax for the net: the operators add up to the
// sales figure of the same window, not to its lines.
Result<std::vector<OperatorSales>> operators(const Context& ctx, db::Querier& q, const Where& w, Texts t) {
  std::string sql = fmt::format(
      "SELECT COALESCE(s.cashier_id, '') AS k, "
      "COALESCE(NULLIF(u.display_name, ''), u.username, s.cashier_id, ''), COUNT(*), "
      "COALESCE(SUM({0} - s.tax_total), 0), COALESCE(SUM({0}), 0) AS gross "
      "FROM sales s LEFT JOIN users u ON u.id = s.cashier_id WHERE {1}{2} GROUP BY k ORDER BY gross DESC, k",
      kSaleTakings, kSold, w.condition);
  return collectRows<OperatorSales>(ctx, q, sql, w.args, t.query, t.scan, [](db::Rows& r, OperatorSales& o) -> Status {
    int64_t net = 0, gross = 0;
    if (auto st = r.Scan(o.CashierID, o.DisplayName, o.Count, net, gross); !st) return st;
    o.Net = Money::FromMinor(net);
    o.Gross = Money::FromMinor(gross);
    return Ok();
  });
}

}  // namespace

namespace {

// A category's own name and the name of its top-level ancestor: an orphan,
// a cycle or a missing category has no department.
struct CategoryNames {
  std::string dept, group;
};

Result<std::unordered_map<std::string, CategoryNames>> categoryNames(const Context& ctx, db::Querier& q) {
  struct Row {
    std::string id, name;
    std::optional<std::string> parent;
  };
  auto rows = collectRows<Row>(ctx, q, "SELECT id, name, parent_id FROM categories", {}, "line breakdowns",
                               "scan line breakdown category",
                               [](db::Rows& r, Row& c) { return r.Scan(c.id, c.name, c.parent); });
  if (!rows) return Fail(rows.error());
  std::unordered_map<std::string, const Row*> by_id;
  for (const Row& c : *rows) by_id.emplace(c.id, &c);
  std::unordered_map<std::string, CategoryNames> out;
  for (const Row& c : *rows) {
    // Up to a root in at most as many steps as there are categories.
    const Row* at = &c;
    std::string dept;
    for (size_t steps = 0; steps <= rows->size(); ++steps) {
      if (!at->parent) {
        dept = at->name;
        break;
      }
      auto up = by_id.find(*at->parent);
      if (up == by_id.end()) break;
      at = up->second;
    }
    out.emplace(c.id, CategoryNames{std::move(dept), c.name});
  }
  return out;
}

// One group of the breakdowns: the five keys the figures are grouped by at
// once. dept_group indexes the distinct (department, category) pairs.
struct GroupKey {
  size_t dept_group = 0;
  std::string name;
  bool takeaway = false;
  std::string cashier;
  bool operator==(const GroupKey&) const = default;
};
struct GroupKeyView {
  size_t dept_group;
  std::string_view name;
  bool takeaway;
  std::string_view cashier;
};
struct GroupHash {
  using is_transparent = void;
  size_t operator()(const GroupKeyView& k) const noexcept {
    size_t h = std::hash<std::string_view>{}(k.name);
    h ^= std::hash<std::string_view>{}(k.cashier) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h ^ (k.dept_group * 31 + (k.takeaway ? 1 : 0));
  }
  size_t operator()(const GroupKey& k) const noexcept {
    return (*this)(GroupKeyView{k.dept_group, k.name, k.takeaway, k.cashier});
  }
};
struct GroupEq {
  using is_transparent = void;
  static GroupKeyView view(const GroupKey& k) { return {k.dept_group, k.name, k.takeaway, k.cashier}; }
  static const GroupKeyView& view(const GroupKeyView& k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    const GroupKeyView& x = view(a);
    const GroupKeyView& y = view(b);
    return x.dept_group == y.dept_group && x.takeaway == y.takeaway && x.name == y.name && x.cashier == y.cashier;
  }
};
// Sums of one group, added in the order the lines were read.
struct GroupSums {
  // In thousandths, as every quantity is summed, so weighed parts add up to
  // what was weighed (0.2 + 0.7 + 0.216 is 1.116, where doubles make
  // 1.1159999999999999 of it).
  int64_t qty = 0;
  int64_t net = 0, gross = 0;
  ArticleCost cost;
};

// A line of the sale the pass is in: its group, and the weights its shares
// of the sale's takings and tax are apportioned by.
struct PendingLine {
  GroupSums* group;
  int64_t gross, tax;
};

// The sale's takings and tax split over its lines (ShareOverLines), so that
// the lines of every sale add up to exactly what it took.
void settleSale(int64_t takings, int64_t tax, std::vector<PendingLine>& lines) {
  if (lines.empty()) return;
  std::vector<LineWeight> weights;
  weights.reserve(lines.size());
  for (const auto& l : lines) weights.push_back({l.gross, l.tax});
  const std::vector<LineShare> shares = ShareOverLines(takings, tax, weights);
  for (size_t i = 0; i < lines.size(); ++i) {
    lines[i].group->gross += shares[i].gross;
    lines[i].group->net += shares[i].gross - shares[i].tax;
  }
  lines.clear();
}

using GroupMap = std::unordered_map<GroupKey, GroupSums, GroupHash, GroupEq>;

// The groups of one kind of sale (sales or returns) as the pass reads them,
// sale by sale.
struct GroupPass {
  // Node-based: the pending lines point into it while it grows.
  GroupMap sums;
  std::vector<PendingLine> pending;
  std::string sale_id;
  int64_t takings = 0, sale_tax = 0;

  GroupSums& line(std::string_view sale, int64_t sale_takings, int64_t tax, const GroupKeyView& key, double qty,
                  int64_t after, int64_t line_tax) {
    if (sale != sale_id) {
      settleSale(takings, sale_tax, pending);
      sale_id = std::string(sale);
      takings = sale_takings;
      sale_tax = tax;
    }
    GroupSums& g = group(key);
    g.qty += sales::QtyThousandths(qty);
    pending.push_back({&g, after, line_tax});
    return g;
  }
  GroupSums& group(const GroupKeyView& key) {
    auto it = sums.find(key);
    if (it == sums.end()) {
      it = sums.emplace(GroupKey{key.dept_group, std::string(key.name), key.takeaway, std::string(key.cashier)},
                        GroupSums{})
               .first;
    }
    return it->second;
  }
  void end() { settleSale(takings, sale_tax, pending); }
};

// The dimensions of a pass's groups, each summed in the order of the groups'
// keys as text: department, category, name, order type ("" before
// "takeaway"), cashier. With costs, each name's costs are summed there too.
LineBreakdowns dimensionsOf(const GroupMap& sums, const std::vector<std::pair<std::string, std::string>>& dept_groups,
                            std::map<std::string, ArticleCost>* costs) {
  std::vector<std::pair<const GroupKey*, const GroupSums*>> groups;
  groups.reserve(sums.size());
  for (const auto& [k, v] : sums) groups.emplace_back(&k, &v);
  std::sort(groups.begin(), groups.end(), [&](const auto& a, const auto& b) {
    const GroupKey& x = *a.first;
    const GroupKey& y = *b.first;
    const auto& dx = dept_groups[x.dept_group];
    const auto& dy = dept_groups[y.dept_group];
    return std::tie(dx.first, dx.second, x.name, x.takeaway, x.cashier) <
           std::tie(dy.first, dy.second, y.name, y.takeaway, y.cashier);
  });

  std::map<std::string, DeptSales> depts;
  std::map<std::string, ArticleGroupSales> group_sales;
  std::map<std::string, ArticleSales> articles;
  std::map<std::string, OrderTypeSales> types;
  for (const auto& [k, v] : groups) {
    const auto& [dept, group] = dept_groups[k->dept_group];
    const std::string type = k->takeaway ? "takeaway" : "";
    // Each record's quantity stays a whole count of thousandths.
    auto addQty = [&](double& q) { q = sales::QtyOfThousandths(sales::QtyThousandths(q) + v->qty); };
    auto add = [&](auto& rec) {
      addQty(rec.Qty);
      rec.Net = rec.Net.Add(Money::FromMinor(v->net));
      rec.Gross = rec.Gross.Add(Money::FromMinor(v->gross));
    };
    DeptSales& d = depts[dept];
    d.Department = dept;
    addQty(d.Qty);
    d.Revenue += v->gross;
    ArticleGroupSales& g = group_sales[group];
    g.Group = group;
    add(g);
    ArticleSales& a = articles[k->name];
    a.Name = k->name;
    add(a);
    if (costs) {
      ArticleCost& c = (*costs)[k->name];
      c.Sum += v->cost.Sum;
      c.Unknown += v->cost.Unknown;
    }
    OrderTypeSales& t = types[type];
    t.OrderType = type;
    add(t);
  }

  LineBreakdowns out;
  auto values = [](auto& m, auto& v) {
    for (auto& [k, rec] : m) v.push_back(std::move(rec));
  };
  values(depts, out.Departments);
  values(group_sales, out.ArticleGroups);
  values(articles, out.Articles);
  values(types, out.OrderTypes);
  // Largest first; the maps left equal ones in key order.
  std::stable_sort(out.Departments.begin(), out.Departments.end(),
                   [](const DeptSales& a, const DeptSales& b) { return a.Revenue > b.Revenue; });
  auto byGross = [](const auto& a, const auto& b) { return a.Gross > b.Gross; };
  std::stable_sort(out.ArticleGroups.begin(), out.ArticleGroups.end(), byGross);
  std::stable_sort(out.Articles.begin(), out.Articles.end(), byGross);
  return out;
}

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view t) const noexcept { return std::hash<std::string_view>{}(t); }
};
// Category id: its place among the (department, category) pairs.
using CategoryGroups = std::unordered_map<std::string, size_t, TextHash, std::equal_to<>>;

// A line of a return as the pass read it.
struct ReturnRow {
  std::string return_id, of_line;
  int64_t takings = 0, tax = 0;
  GroupKey key;
  double qty = 0;
  int64_t after = 0, line_tax = 0;
};

// A line of a refunded sale: its place in the groups and what it sold.
struct RefundedLine {
  std::string id;
  size_t dept_group = 0;
  std::string name;
  bool takeaway = false;
  SoldLine sold;
};

// The window's returns grouped into back, each line its part of what its
// return gave back. A return whose every line names the line of one sale
// these books hold is shared out over that sale's lines with the sale's
// other returns, in the order they were made (ShareReturns): a line given
// back in full over its returns gives back exactly what it counted for in
// its sale, so nothing is left of it once the returns are taken off. Any
// other return (stored before its lines named the lines they refund) shares
// what it gave back over its own lines.
Status returnGroups(const Context& ctx, db::Querier& q, const std::vector<ReturnRow>& rows,
                    const CategoryGroups& category_group, GroupPass& back) {
  nlohmann::json of_lines = nlohmann::json::array();
  for (const auto& r : rows) {
    if (!r.of_line.empty()) of_lines.push_back(r.of_line);
  }
  // The refunded sales' lines, in the order the sales were shared out in.
  std::map<std::string, std::vector<RefundedLine>> sales_lines;
  std::map<std::string, std::pair<std::string, size_t>, std::less<>> line_at;  // line id: its sale and place
  if (!of_lines.empty()) {
    std::map<std::string, std::tuple<int64_t, int64_t, std::vector<LineWeight>>> weights;
    auto lines = q.Query(ctx,
                         fmt::format("SELECT l.sale_id, l.id, l.quantity, l.total_after_tax, l.tax_amount, {}, "
                                     "s.tax_total, i.category_id, l.name_snapshot, l.order_type = 'takeaway' {}"
                                     "WHERE s.id IN (SELECT o.sale_id FROM sale_lines o WHERE o.id IN "
                                     "(SELECT value FROM json_each(?))) ORDER BY s.id, l.line_no",
                                     kSaleTakings, kLinesFrom),
                         of_lines.dump());
    if (!lines) return Fail(Wrap(lines.error(), "refunded sales' lines"));
    const db::Stmt& st = lines->stmt();
    while (lines->Next()) {
      const std::string sale(st.Text(0));
      size_t dept_group = 0;
      if (!st.IsNull(7)) {
        auto c = category_group.find(st.Text(7));
        if (c != category_group.end()) dept_group = c->second;
      }
      auto& into = sales_lines[sale];
      line_at[std::string(st.Text(1))] = {sale, into.size()};
      into.push_back({.id = std::string(st.Text(1)),
                      .dept_group = dept_group,
                      .name = std::string(st.Text(8)),
                      .takeaway = st.Int64(9) != 0,
                      .sold = {.qty = st.Double(2)}});
      auto& w = weights[sale];
      std::get<0>(w) = st.Int64(5);
      std::get<1>(w) = st.Int64(6);
      std::get<2>(w).push_back({st.Int64(3), st.Int64(4)});
    }
    if (auto e = lines->Err(); !e) return Fail(e.error());
    for (auto& [sale, w] : weights) {
      const std::vector<LineShare> shares = ShareOverLines(std::get<0>(w), std::get<1>(w), std::get<2>(w));
      auto& into = sales_lines[sale];
      for (size_t i = 0; i < into.size(); ++i) into[i].sold.share = shares[i];
    }
  }

  // The window's returns that can be shared out over their sale.
  std::map<std::string, std::string> shared;  // return id: its sale
  for (size_t i = 0; i < rows.size();) {
    size_t end = i;
    std::optional<std::string> sale;
    bool linked = true;
    for (; end < rows.size() && rows[end].return_id == rows[i].return_id; ++end) {
      auto at = line_at.find(rows[end].of_line);
      if (at == line_at.end() || (sale && *sale != at->second.first)) linked = false;
      if (at != line_at.end()) sale = at->second.first;
    }
    if (linked && sale) shared.emplace(rows[i].return_id, *sale);
    i = end;
  }

  std::set<std::string, std::less<>> emitted;
  if (!shared.empty()) {
    nlohmann::json sale_ids = nlohmann::json::array();
    for (const auto& [sale, lines] : sales_lines) sale_ids.push_back(sale);
    // Every return of those sales, in the order they were made: a return
    // before the window decides what one inside it has left to give back.
    auto parts = q.Query(
        ctx,
        fmt::format("SELECT s.id, {}, s.tax_total, COALESCE(s.cashier_id, ''), l.refund_of_line_id, l.quantity "
                    "FROM sales s JOIN sale_lines l ON l.sale_id = s.id WHERE s.status = 'completed' AND "
                    "s.sale_type = 'return' AND s.id IN (SELECT r.sale_id FROM sale_lines r JOIN sale_lines o ON "
                    "o.id = r.refund_of_line_id WHERE o.sale_id IN (SELECT value FROM json_each(?))) "
                    "ORDER BY datetime(s.created_at), s.rowid, l.line_no",
                    kSaleTakings),
        sale_ids.dump());
    if (!parts) return Fail(Wrap(parts.error(), "refunded sales' returns"));
    struct Part {
      std::string id, cashier;
      ReturnPart part;
      bool usable = true;
    };
    std::map<std::string, std::vector<Part>> by_sale;
    std::string current, current_sale;
    Part reading;
    auto done = [&] {
      if (!current.empty() && reading.usable && !current_sale.empty()) {
        by_sale[current_sale].push_back(std::move(reading));
      }
      reading = Part{};
      current_sale.clear();
    };
    const db::Stmt& st = parts->stmt();
    while (parts->Next()) {
      if (st.Text(0) != current) {
        done();
        current = std::string(st.Text(0));
        reading.id = current;
        reading.part.takings = st.Int64(1);
        reading.part.tax = st.Int64(2);
        reading.cashier = std::string(st.Text(3));
      }
      auto at = st.IsNull(4) ? line_at.end() : line_at.find(st.Text(4));
      if (at == line_at.end() || (!current_sale.empty() && current_sale != at->second.first)) {
        reading.usable = false;
        continue;
      }
      current_sale = at->second.first;
      reading.part.lines.push_back({.line = at->second.second, .qty = st.Double(5)});
    }
    done();
    if (auto e = parts->Err(); !e) return Fail(e.error());

    for (const auto& [sale, list] : by_sale) {
      const auto& lines = sales_lines[sale];
      std::vector<SoldLine> sold;
      for (const auto& l : lines) sold.push_back(l.sold);
      std::vector<ReturnPart> in_order;
      for (const auto& p : list) in_order.push_back(p.part);
      const auto backs = ShareReturns(sold, in_order);
      for (size_t p = 0; p < list.size(); ++p) {
        auto it = shared.find(list[p].id);
        if (it == shared.end() || it->second != sale) continue;
        emitted.insert(list[p].id);
        for (const LineBack& b : backs[p]) {
          const RefundedLine& l = lines[b.line];
          GroupSums& g = back.group({l.dept_group, l.name, l.takeaway, list[p].cashier});
          g.qty += sales::QtyThousandths(b.qty);
          g.gross += b.back.gross;
          g.net += b.back.gross - b.back.tax;
        }
      }
    }
  }

  // A return the books cannot share out over its sale (not every line names
  // a line of it, or it was left out of the sale's returns above).
  for (const auto& r : rows) {
    if (emitted.contains(r.return_id)) continue;
    const GroupKeyView key{r.key.dept_group, r.key.name, r.key.takeaway, r.key.cashier};
    back.line(r.return_id, r.takings, r.tax, key, r.qty, r.after, r.line_tax);
  }
  back.end();
  return Ok();
}

// The dimensions of the breakdowns from one pass over the lines, sale by
// sale. The lines are summed per group of all five keys in the order they are
// read, and the groups into each dimension in key order, so weighed
// quantities add up in one fixed order. Money is each line's share of what
// its sale took (settleSale), so every dimension adds up to the sales figure
// of the same window. Operators are left to the caller.
//
// Without bands the lines come in the order of the window's index walk
// (sales by their creation, then by row, each sale's lines by number), which
// needs no sort of the window's lines. With costs, each name's cost as the
// margins read it (its variant's cost price, else its item's, where an empty
// item id means the variant's item) is summed into *costs as well. With
// returned (and no bands) the same pass reads the returns' lines, and
// *returned holds the same groups of what they gave back (returnGroups).
Result<LineBreakdowns> lineGroups(const Context& ctx, db::Querier& q, const Where& w, const BandFeed* bands,
                                  std::map<std::string, ArticleCost>* costs = nullptr,
                                  LineBreakdowns* returned = nullptr) {
  auto categories = categoryNames(ctx, q);
  if (!categories) return Fail(categories.error());
  std::vector<std::pair<std::string, std::string>> dept_groups{{"", ""}};
  std::map<std::pair<std::string, std::string>, size_t> dept_group_index{{{"", ""}, 0}};
  CategoryGroups category_group;
  for (auto& [id, names] : *categories) {
    auto key = std::make_pair(names.dept, names.group);
    auto [it, added] = dept_group_index.emplace(key, dept_groups.size());
    if (added) dept_groups.push_back(std::move(key));
    category_group.emplace(id, it->second);
  }

  // With bands the pass reads the lines of every completed sale in the
  // bands' order, which the window's index walk gives without a sort.
  std::string sql = fmt::format(
      "SELECT l.sale_id, s.sale_type = 'sale', i.category_id, l.name_snapshot, l.order_type = 'takeaway', "
      "COALESCE(s.cashier_id, ''), l.quantity, l.total_before_tax, l.total_after_tax, "
      "COALESCE(l.tax_rate_bp, 0), l.tax_amount, {}, s.tax_total{}{} {}WHERE {}{} "
      "ORDER BY {}, l.line_no",
      kSaleTakings,
      costs ? ", COALESCE(v.cost_price, CASE WHEN l.item_id = '' THEN "
              "(SELECT c.cost_price FROM items c WHERE c.id = v.item_id) ELSE i.cost_price END)"
            : "",
      returned ? ", COALESCE(l.refund_of_line_id, '')" : "",
      kLinesFrom,
      bands      ? ""
      : returned ? "s.sale_type IN ('sale', 'return') AND "
                 : "s.sale_type = 'sale' AND ",
      w.condition, bands ? bands->sale_order : "s.status, datetime(s.created_at), s.rowid");
  auto rows = q.Query(ctx, sql, w.args);
  if (!rows) return Fail(Wrap(rows.error(), "line breakdowns"));
  GroupPass sold, back;
  std::vector<ReturnRow> returns;
  const int of_line_col = costs ? 14 : 13;
  const db::Stmt& st = rows->stmt();
  while (rows->Next()) {
    const int64_t before = st.Int64(7), after = st.Int64(8);
    if (bands && !(before == 0 && after == 0)) {
      sales::EODTaxBandLine line{.RateBP = st.Int64(9), .TaxAmount = st.Int64(10), .LineTotal = after};
      if (auto added = bands->add_line(st.Text(0), line); !added) return Fail(Wrap(added.error(), "scan line breakdown"));
    }
    const bool is_sale = st.Int64(1) != 0;
    if (!is_sale && !returned) continue;
    size_t dept_group = 0;
    if (!st.IsNull(2)) {
      auto c = category_group.find(st.Text(2));
      if (c != category_group.end()) dept_group = c->second;
    }
    const GroupKeyView key{dept_group, st.Text(3), st.Int64(4) != 0, st.Text(5)};
    if (!is_sale) {
      returns.push_back({.return_id = std::string(st.Text(0)),
                         .of_line = std::string(st.Text(of_line_col)),
                         .takings = st.Int64(11),
                         .tax = st.Int64(12),
                         .key = {dept_group, std::string(key.name), key.takeaway, std::string(key.cashier)},
                         .qty = st.Double(6),
                         .after = after,
                         .line_tax = st.Int64(10)});
      continue;
    }
    GroupSums& g = sold.line(st.Text(0), st.Int64(11), st.Int64(12), key, st.Double(6), after, st.Int64(10));
    if (costs) {
      if (st.IsNull(13)) {
        g.cost.Unknown++;
      } else {
        g.cost.Sum += st.Double(6) * st.Double(13);
      }
    }
  }
  if (auto s = rows->Err(); !s) return Fail(s.error());
  sold.end();
  if (returned) {
    if (auto st = returnGroups(ctx, q, returns, category_group, back); !st) return Fail(st.error());
    *returned = dimensionsOf(back.sums, dept_groups, nullptr);
  }
  return dimensionsOf(sold.sums, dept_groups, costs);
}

}  // namespace

Result<LineBreakdowns> lineBreakdowns(const Context& ctx, db::Querier& q, const Where& w, const BandFeed* bands) {
  auto out = lineGroups(ctx, q, w, bands);
  if (!out) return out;
  auto ops = operators(ctx, q, w, {"line breakdowns", "scan line breakdown"});
  if (!ops) return Fail(ops.error());
  out->Operators = std::move(*ops);
  return out;
}

namespace {

// One dimension of the breakdowns of w; a failure names the operation.
template <class T>
Result<std::vector<T>> dimension(const Context& ctx, db::Querier& q, const Where& w, std::string_view op,
                                 std::vector<T> LineBreakdowns::*field) {
  auto groups = lineGroups(ctx, q, w, nullptr);
  if (!groups) return Fail(Wrap(groups.error(), op));
  return std::move((*groups).*field);
}

Result<std::vector<DeptSales>> departments(const Context& ctx, db::Querier& q, const Where& w, Texts t) {
  return dimension(ctx, q, w, t.query, &LineBreakdowns::Departments);
}
Result<std::vector<ArticleGroupSales>> articleGroups(const Context& ctx, db::Querier& q, const Where& w, Texts t) {
  return dimension(ctx, q, w, t.query, &LineBreakdowns::ArticleGroups);
}
Result<std::vector<ArticleSales>> articles(const Context& ctx, db::Querier& q, const Where& w, Texts t) {
  return dimension(ctx, q, w, t.query, &LineBreakdowns::Articles);
}
// Eat-in lines carry an empty order type; anything but takeaway falls in with them.
Result<std::vector<OrderTypeSales>> orderTypes(const Context& ctx, db::Querier& q, const Where& w, Texts t) {
  return dimension(ctx, q, w, t.query, &LineBreakdowns::OrderTypes);
}

}  // namespace

Result<std::vector<TillSales>> tillSales(const Context& ctx, db::Querier& q, const Where& w, std::string_view query_ctx,
                                         std::string_view scan_ctx) {
  // Only this till's own sales go without a name. Another till's are named
  // as the books know it: its entry in the roster; else, a till no longer
  // on it (revoked, joined again, or on the roster a promoted till copied),
  // the name it had there or the newest the audit trail recorded for it;
  // else the name the sales copy gave the till that made them (the sales a
  // till took over from the main till it followed carry that main till's
  // register); else that register's name; else the till's id. A promoted
  // till drops the roster it copied, and must not call every sale it took
  // over its own.
  std::string sql = fmt::format(
      "SELECT s.till_id, CASE WHEN COALESCE(s.till_id, '') = '' THEN '' ELSE COALESCE(NULLIF(t.name, ''), "
      "(SELECT NULLIF(rt.name, '') FROM retired_tills rt WHERE rt.id = s.till_id), "
      "(SELECT json_extract(a.data_json, '$.name') FROM audit_log a WHERE a.entity_type = 'till' AND a.entity_id = "
      "s.till_id AND json_valid(a.data_json) AND json_type(a.data_json, '$.name') = 'text' AND "
      "json_extract(a.data_json, '$.name') <> '' ORDER BY a.created_at DESC, a.rowid DESC LIMIT 1), "
      "(SELECT m.origin_till_name FROM mirror_sales m WHERE m.origin_till_id = s.till_id AND "
      "m.origin_till_name <> '' ORDER BY m.received_at DESC LIMIT 1), "
      "(SELECT m.origin_till_name FROM mirror_sales m WHERE m.register_id = s.till_id AND "
      "m.origin_till_name <> '' ORDER BY m.received_at DESC LIMIT 1), "
      "(SELECT NULLIF(r.name, '') FROM registers r WHERE r.id = s.till_id), s.till_id) END, "
      "COUNT(*), COALESCE(SUM({}), 0) AS revenue "
      "FROM sales s LEFT JOIN tills t ON t.id = s.till_id WHERE {}{} GROUP BY s.till_id ORDER BY revenue DESC",
      kSaleTakings, kSold, w.condition);
  return collectRows<TillSales>(ctx, q, sql, w.args, query_ctx, scan_ctx, [](db::Rows& r, TillSales& s) {
    return r.Scan(s.TillID, s.Name, s.Count, s.Revenue);
  });
}

Result<std::vector<DeptSales>> ReportsRepo::SalesByDepartment(const Context& ctx, db::Querier& q, Time from,
                                                              Time to) const {
  return departments(ctx, q, createdSales(from, to).counted, {"sales by department", "scan dept sales"});
}

Result<std::vector<DeptSales>> ReportsRepo::DepartmentsForDay(const Context& ctx, db::Querier& q,
                                                              std::string_view day) const {
  return departments(ctx, q, daySales(day, day).counted, {"departments for day", "scan dept day"});
}

Result<std::vector<DeptSales>> ReportsRepo::DepartmentsForInstantWindow(const Context& ctx, db::Querier& q, Time from,
                                                                        Time to) const {
  return departments(ctx, q, instantSales(from, to).counted,
                     {"departments for instant window", "scan dept instant window"});
}

Result<std::vector<ArticleGroupSales>> ReportsRepo::ArticleGroupsForDay(const Context& ctx, db::Querier& q,
                                                                        std::string_view day) const {
  return articleGroups(ctx, q, daySales(day, day).counted, {"article groups for day", "scan article group day"});
}

Result<std::vector<ArticleGroupSales>> ReportsRepo::ArticleGroupsForInstantWindow(const Context& ctx, db::Querier& q,
                                                                                  Time from, Time to) const {
  return articleGroups(ctx, q, instantSales(from, to).counted,
                       {"article groups for instant window", "scan article group instant window"});
}

Result<std::vector<ArticleSales>> ReportsRepo::ArticleSalesForDay(const Context& ctx, db::Querier& q,
                                                                  std::string_view day) const {
  return articles(ctx, q, daySales(day, day).counted, {"article sales for day", "scan article sales day"});
}

Result<std::vector<ArticleSales>> ReportsRepo::ArticleSalesForInstantWindow(const Context& ctx, db::Querier& q,
                                                                            Time from, Time to) const {
  return articles(ctx, q, instantSales(from, to).counted,
                  {"article sales for instant window", "scan article sales instant window"});
}

Result<std::vector<OrderTypeSales>> ReportsRepo::OrderTypeSalesForDay(const Context& ctx, db::Querier& q,
                                                                      std::string_view day) const {
  return orderTypes(ctx, q, daySales(day, day).counted, {"order type sales for day", "scan order type sales day"});
}

Result<std::vector<OrderTypeSales>> ReportsRepo::OrderTypeSalesForInstantWindow(const Context& ctx, db::Querier& q,
                                                                                Time from, Time to) const {
  return orderTypes(ctx, q, instantSales(from, to).counted,
                    {"order type sales for instant window", "scan order type sales instant window"});
}

Result<std::vector<OperatorSales>> ReportsRepo::OperatorSalesForDay(const Context& ctx, db::Querier& q,
                                                                    std::string_view day) const {
  return operators(ctx, q, daySales(day, day).counted, {"operator sales for day", "scan operator sales day"});
}

Result<std::vector<OperatorSales>> ReportsRepo::OperatorSalesForInstantWindow(const Context& ctx, db::Querier& q,
                                                                              Time from, Time to) const {
  return operators(ctx, q, instantSales(from, to).counted,
                   {"operator sales for instant window", "scan operator sales instant window"});
}

Result<std::vector<TillSales>> ReportsRepo::SalesByTill(const Context& ctx, db::Querier& q, Time from,
                                                        Time to) const {
  return tillSales(ctx, q, createdSales(from, to).counted, "sales by till", "scan till sales");
}

Result<std::vector<OperatorSales>> ReportsRepo::SalesByOperator(const Context& ctx, db::Querier& q, Time from,
                                                                Time to) const {
  return operators(ctx, q, createdSales(from, to).counted, {"sales by operator", "scan operator sales"});
}

Result<std::vector<ArticleGroupSales>> ReportsRepo::SalesByArticleGroup(const Context& ctx, db::Querier& q, Time from,
                                                                        Time to) const {
  return articleGroups(ctx, q, createdSales(from, to).counted, {"sales by article group", "scan article group sales"});
}

Result<std::vector<OrderTypeSales>> ReportsRepo::SalesByOrderType(const Context& ctx, db::Querier& q, Time from,
                                                                  Time to) const {
  return orderTypes(ctx, q, createdSales(from, to).counted, {"sales by order type", "scan order type sales"});
}

Result<std::vector<ArticleSales>> ReportsRepo::SalesByArticle(const Context& ctx, db::Querier& q, Time from,
                                                             Time to) const {
  return articles(ctx, q, createdSales(from, to).counted, {"sales by article", "scan article sales"});
}

Result<ArticleSalesAndCosts> ReportsRepo::SalesAndCostsByArticle(const Context& ctx, db::Querier& q, Time from,
                                                                 Time to) const {
  std::map<std::string, ArticleCost> costs;
  LineBreakdowns returned;
  auto groups = lineGroups(ctx, q, createdSales(from, to).counted, nullptr, &costs, &returned);
  if (!groups) return Fail(Wrap(groups.error(), "sales and costs by article"));
  ArticleSalesAndCosts out{std::move(groups->Articles), {}, {}};
  for (auto& [name, c] : costs) {
    if (c.Unknown == 0) out.KnownCosts.emplace(name, static_cast<int64_t>(c.Sum));
  }
  out.Returned = std::move(returned.Articles);
  return out;
}

Result<LineBreakdowns> ReportsRepo::BreakdownsByWindow(const Context& ctx, db::Querier& q, Time from,
                                                       Time to) const {
  auto out = lineBreakdowns(ctx, q, createdSales(from, to).counted);
  if (!out) return Fail(Wrap(out.error(), "breakdowns by window"));
  return out;
}

}  // namespace cv::reports
