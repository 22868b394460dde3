// The one id the cloud knows a till by, across the ids it had in the shop:
// each re-join gave it a new roster id, but the cloud took its sales first
// under the oldest of them, and a till filed under two ids counts twice.
#include <map>
#include <set>
#include <tuple>

#include "internal/fleet/tills_repo.h"

namespace cv::fleet {

namespace {

// What these books know of the tills' lines of ids.
struct Lineage {
  std::map<std::string, std::set<std::string>> formers;  // as recorded, the roster's ids left out
  std::map<std::string, std::string> retired_at;

  // The first id of the line id belongs to, with extra as more of its
  // former ids: of its former ids, the one that had none before it (an
  // older build or a withdrawn enrolment may have left two such), the
  // earliest retired first, then in text order; itself when it had none.
  std::string Root(const std::string& id, const std::vector<std::string>& extra = {}) const {
    std::set<std::string> line;
    if (auto it = formers.find(id); it != formers.end()) line = it->second;
    for (const auto& e : extra) {
      if (!e.empty()) line.insert(e);
    }
    line.erase(id);
    const auto key = [&](const std::string& f) {
      auto before = formers.find(f);
      bool has_earlier = before != formers.end() && !before->second.empty();
      auto at = retired_at.find(f);
      return std::tuple(has_earlier, at == retired_at.end() ? std::string("~") : at->second, f);
    };
    const std::string* best = nullptr;
    for (const auto& f : line) {
      if (!best || key(f) < key(*best)) best = &f;
    }
    return best ? *best : id;
  }
};

Result<Lineage> readLineage(const Context& ctx, db::Querier& q) {
  Lineage out;
  auto rows = q.Query(ctx,
                      "SELECT f.till_id, f.former_id FROM till_former_ids f WHERE f.former_id <> f.till_id AND NOT "
                      "EXISTS (SELECT 1 FROM tills t WHERE t.id = f.former_id)");
  if (!rows) return Fail(Wrap(rows.error(), "till lineage"));
  while (rows->Next()) {
    std::string till, former;
    if (auto st = rows->Scan(till, former); !st) return Fail(Wrap(st.error(), "scan till lineage"));
    out.formers[till].insert(std::move(former));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "till lineage"));
  auto retired = q.Query(ctx, "SELECT id, retired_at FROM retired_tills");
  if (!retired) return Fail(Wrap(retired.error(), "till lineage retired"));
  while (retired->Next()) {
    std::string id, at;
    if (auto st = retired->Scan(id, at); !st) return Fail(Wrap(st.error(), "scan till lineage retired"));
    out.retired_at.emplace(std::move(id), std::move(at));
  }
  if (auto st = retired->Err(); !st) return Fail(Wrap(st.error(), "till lineage retired"));
  return out;
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> TillsRepo::CloudTillIDs(const Context& ctx,
                                                                                 db::Querier& q) const {
  auto lineage = readLineage(ctx, q);
  if (!lineage) return Fail(lineage.error());
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [id, formers] : lineage->formers) {
    std::string root = lineage->Root(id);
    if (root != id) out.emplace_back(id, std::move(root));
  }
  return out;
}

Result<std::string> TillsRepo::CloudTillID(const Context& ctx, db::Querier& q, std::string_view till_id,
                                           const std::vector<std::string>& former) const {
  auto lineage = readLineage(ctx, q);
  if (!lineage) return Fail(lineage.error());
  return lineage->Root(std::string(till_id), former);
}

}  // namespace cv::fleet
