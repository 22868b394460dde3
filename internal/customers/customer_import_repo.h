#pragma once
// The till-local records that keep an erased customer from being imported
// again: the till's own salt, the suppression list of keyed hashes of the
// customer's folded e-mail and phone forms, and the tombstones of the
// customer's import links. The salt, the hashes and the links never leave the
// till. CustomerImportRepo holds no state; every operation runs on the
// querier it is given (the handle or the caller's transaction).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::db {
class Querier;
class Tx;
}  // namespace cv::db

namespace cv::customers {

class CustomerImportRepo {
 public:
  // "store.country", trimmed and upper-cased; "" when missing.
  Result<std::string> Region(const Context& ctx, db::Querier& q) const;
  // The till's 32 random bytes, made on first use; concurrent first uses end
  // with the one stored salt.
  Result<std::vector<uint8_t>> Salt(const Context& ctx, db::Querier& q) const;
  // A hash already listed keeps its first kind and time.
  Status Suppress(const Context& ctx, db::Querier& q, std::string_view kind, std::string_view hash) const;
  Result<bool> Suppressed(const Context& ctx, db::Querier& q, std::string_view hash) const;
};

// Trimmed, ASCII letters lower-cased.
std::string FoldEmail(std::string_view email);
// HMAC-SHA-256 keyed with the salt over kind + ":" + value, as 64 lower-case
// hex digits.
std::string Hash(std::span<const uint8_t> salt, std::string_view kind, std::string_view value);
// The forms a phone is suppressed and looked up under: the E.164 value when
// not empty, then the phone's digits when not empty and different.
std::vector<std::string> PhoneKeyForms(std::string_view phone, std::string_view e164);
// The normalised phone every writer of customers.phone_e164 stores: the
// E.164 form for the region, else the phone's bare digits ("" without any).
std::string phoneE164Value(std::string_view phone, std::string_view region);

// Run by the customer erasure inside its transaction before the row goes:
// hashes the customer's e-mail and phone forms into the suppression list and
// tombstones the customer's import links. A missing customer is no error.
Status recordCustomerErasure(const Context& ctx, db::Querier& tx, std::string_view customer_id);

}  // namespace cv::customers
