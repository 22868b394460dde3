#pragma once
// The boot-failure recovery site. When the boot cannot open or migrate the
// database, the till serves this small site on its configured address instead
// of the user interface: the failure in the operator's language with its error
// text and a reference code for support, a Retry that makes this process try
// the boot again, the health probe's recovery marker for the desktop shell,
// and, after a failed migration of a database that can still be read, a
// read-only view of today's sales with a CSV export, on the till itself only.
// Used by the boot only, never in demo mode.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/sales/sale_rows.h"

namespace cv::config {
struct Config;
}
namespace cv::db {
class DB;
}

namespace cv::recovery {

// The class of a boot failure.
inline constexpr std::string_view kDBOpen = "db_open";
inline constexpr std::string_view kDiskFull = "disk_full";
inline constexpr std::string_view kMigration = "migration";

struct Classification {
  std::string kind;
  std::string detail;    // the whole error text
  std::string ref_code;  // "3FA9-0C1B": new for every classification
};

// Nothing for the data-folder lock's ErrDataDirLocked (another server runs:
// no recovery to offer); otherwise the kind, the detail and a fresh code.
std::optional<Classification> Classify(const Error& err);

// The message key of a kind; "recovery.unknown_error" for any other.
std::string_view messageKey(std::string_view kind);

// Today's sales of every till, newest first, at most limit: the safe mode's
// rows. The local day is "YYYY-MM-DD".
using SalesJournal = std::function<Result<std::vector<sales::SaleJournalEntry>>(
    const Context& ctx, db::DB& db, std::string_view local_day, int limit)>;
// The sales store's journal.
SalesJournal StoreSalesJournal();

struct Options {
  SalesJournal journal = StoreSalesJournal();
};

// Serves the site until a retry is asked for (true), the context is cancelled
// (false) or the site fails: "recovery mode: load locales: ...", "recovery
// mode: listen on <addr>: ...", "recovery mode: serve: ...". The address is
// exactly the configured one; there is no fallback port.
Result<bool> Serve(const Context& ctx, const config::Config& cfg, const Classification& c, Options opts = {});

}  // namespace cv::recovery
