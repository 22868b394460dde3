#include "internal/db/unique_violation.h"

#include "internal/db/errors.h"

namespace cv::db {

namespace {

// SQLite's extended result codes of the two duplicate refusals.
constexpr int kConstraintPrimaryKey = 19 | (6 << 8);
constexpr int kConstraintUnique = 19 | (8 << 8);

}  // namespace

bool isUniqueViolation(const Error& err) {
  if (const SQLiteError* e = AsSQLite(err)) {
    if (e->extended_code == kConstraintPrimaryKey || e->extended_code == kConstraintUnique) return true;
  }
  for (const auto& c : err.causes()) {
    if (isUniqueViolation(c)) return true;
  }
  // An error that lost its detail on the way still names the refusal.
  return err.message().find("UNIQUE constraint failed") != std::string::npos;
}

}  // namespace cv::db
