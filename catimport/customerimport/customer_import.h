#pragma once
// The customer import: one chunk of customer rows from an outside source
// applied to the customer list in one transaction. Each row is validated,
// matched to a customer (by e-mail, then phone, then name and postcode) or
// created, merged field by field without ever clearing a stored value (only
// a row's force fields overwrite one), and linked to its source, so that the
// same rows applied again change nothing. A person erased on this till is
// never brought back. Stateless: each Apply is on its own.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::db {
class Querier;
}

namespace cv::customerimport {

inline constexpr int kMaxRows = 200;
inline constexpr size_t kMaxSourceChars = 100;

struct Row {
  int64_t RowNo = 0;  // the caller's, echoed
  std::string ExternalID;
  std::string Name;
  std::string Email;
  std::string Phone;
  std::string Address;
  std::string Postcode;
  std::vector<std::string> ForceFields;
};

struct Request {
  std::string Source;
  std::string JobID;
  std::vector<Row> Rows;
};

// Outcome is "created", "updated", "unchanged", "invalid", "ambiguous_match",
// "conflicting_match" or "erased_on_till"; Fields are the invalid fields of
// an invalid row, else the fields left at their stored value.
struct RowResult {
  int64_t RowNo = 0;
  std::string Outcome;
  std::vector<std::string> Fields;
  bool operator==(const RowResult&) const = default;
};

struct Result {
  std::vector<RowResult> Rows;
  std::map<std::string, int64_t> Counts;  // outcomes that occurred
};

// Applies the chunk in one transaction on q: a transaction of the caller's
// is joined, else one is begun. On an error nothing of the chunk stays
// written (customers, links and audit rows alike) and no result comes back.
// The audit rows carry actor.
cv::Result<Result> Apply(const Context& ctx, db::Querier& q, std::string_view actor, const Request& req);

// The wire forms: {"source", "job_id", "rows": [{"row", "external_id",
// "name", "email", "phone", "address", "postcode", "force_fields"}]} and
// {"rows": [{"row", "outcome", "fields"}], "counts"}; keys of empty values
// are left out of what is written.
void from_json(const nlohmann::json& j, Row& r);
void from_json(const nlohmann::json& j, Request& r);
void to_json(nlohmann::json& j, const RowResult& r);
void to_json(nlohmann::json& j, const Result& r);

}  // namespace cv::customerimport
