#pragma once
// The registers (till drawers, table registers), the registers of enrolling
// tills, and the start-up default that lets a fresh till sell at once.
// RegistersRepo holds nothing: every operation runs on the querier it is
// given.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace cv::tills {

struct Register {
  std::string ID;
  std::string Name;
  bool operator==(const Register&) const = default;
};

struct RegisterAdmin {
  std::string ID;
  std::string Name;
  std::optional<std::string> LocationID;
  bool IsActive = false;
  bool operator==(const RegisterAdmin&) const = default;
};

class RegistersRepo {
 public:
  // Names pass the single-line rule and are stored trimmed; a taken name is
  // the table's unique-constraint refusal. An empty location id means none.

  // Active registers by name.
  Result<std::vector<Register>> ListRegisters(const Context& ctx, db::Querier& q) const;
  // Every register by stored name, shown without a retired-in-place suffix.
  Result<std::vector<RegisterAdmin>> ListRegistersForAdmin(const Context& ctx, db::Querier& q) const;
  Result<std::string> CreateRegister(const Context& ctx, db::Querier& q, std::string_view name,
                                     std::string_view location_id) const;
  // A register for a till joining the fleet, under the till's name or the
  // first free "<name> (2)" … "<name> (50)".
  Result<Register> CreateRegisterForEnrolment(const Context& ctx, db::Querier& q, std::string_view till_name) const;
  Status RenameRegister(const Context& ctx, db::Querier& q, std::string_view id, std::string_view name) const;
  // Renames only when the name passes the rule, differs and is free; answers
  // whether it did.
  Result<bool> RenameRegisterToFollowTill(const Context& ctx, db::Querier& q, std::string_view id,
                                          std::string_view till_name) const;
  // The register recorded in the till's newest "till_enrolled" audit row; ""
  // when none.
  Result<std::string> EnrolledRegisterID(const Context& ctx, db::Querier& q, std::string_view till_id) const;
  // Deletes the register only while no sale, shift or no-sale event names it.
  Result<bool> DeleteUnusedEnrolmentRegister(const Context& ctx, db::Querier& q, std::string_view id) const;
  Status SetRegisterLocation(const Context& ctx, db::Querier& q, std::string_view id,
                             std::string_view location_id) const;
  // The register's location while it exists and is active.
  Result<std::optional<std::string>> RegisterLocationID(const Context& ctx, db::Querier& q, std::string_view id) const;
  Status SetRegisterActive(const Context& ctx, db::Querier& q, std::string_view id, bool active) const;
  // Whether a register of that id is on the books, switched on or off.
  Result<bool> RegisterExists(const Context& ctx, db::Querier& q, std::string_view id) const;
  // Whether a shift or a sale names the register.
  Result<bool> RegisterInUse(const Context& ctx, db::Querier& q, std::string_view id) const;
  Result<int64_t> CountActiveRegisters(const Context& ctx, db::Querier& q) const;
  // A register to record against: the active one with the smallest id; else
  // "reg-default", switched back on when it exists retired, or made under the
  // till's or the shop's name.
  Result<std::string> EnsureRegister(const Context& ctx, db::Querier& q) const;

 private:
  // For a name already checked.
  Result<std::string> createRegister(const Context& ctx, db::Querier& q, std::string_view name,
                                     std::string_view location_id) const;
  // "till.name", else "store.name" (unless it is the seed "My Store"), else
  // "Default Register".
  Result<std::string> seedRegisterName(const Context& ctx, db::Querier& q) const;
};

}  // namespace cv::tills
