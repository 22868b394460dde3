#pragma once
// The store behind the customer import: the folded look-ups that match an
// imported person to a customer, the few writes an import makes to the
// customer list, the per-source import links with their baseline and
// tombstone, and the till-local records that keep an erased customer from
// being imported again (the till's own salt and the suppression list of keyed
// hashes of the customer's folded e-mail and phone forms). The salt, the
// hashes and the links never leave the till. CustomerImportRepo holds no
// state; every operation runs on the querier it is given (the handle or the
// caller's transaction). A customer with an empty name is a retired shell:
// never matched, never read.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::db {
class Querier;
class Tx;
}  // namespace cv::db

namespace cv::customers {

// "customer name required": Create and SetFields refuse a blank name.
extern const Error ErrCustomerNameRequired;

// The importable fields of a customer; NULL columns read as "".
struct CustomerFields {
  std::string Name, Email, Phone, Address, Postcode;
  bool operator==(const CustomerFields&) const = default;
};

// A customer import link: a live one names its customer and the baseline
// last imported; a tombstone (Erased) names none and blocks its key for good.
struct CustomerLink {
  std::string LocalID;
  std::string Baseline;
  bool Erased = false;
  bool operator==(const CustomerLink&) const = default;
};

// Phone key (phoneE164Value) -> ids of the named customers whose stored
// E.164 form is not computed yet.
using PendingPhones = std::unordered_map<std::string, std::vector<std::string>>;

class CustomerImportRepo {
 public:
  // --- Matching (at most three ids where one must be told from several) ---
  // Named customers whose lower(email) is FoldEmail(email), by id.
  Result<std::vector<std::string>> FindByEmail(const Context& ctx, db::Querier& q, std::string_view email) const;
  // One scan of the customers whose phone_e164 is NULL; call it once a batch.
  Result<PendingPhones> PendingPhoneIndex(const Context& ctx, db::Querier& q, std::string_view region) const;
  // Stored E.164 matches (by id, at most three), then the pending ones.
  Result<std::vector<std::string>> FindByPhone(const Context& ctx, db::Querier& q, std::string_view e164,
                                               const PendingPhones& pending) const;
  // Every named customer of that folded postcode and FoldText name.
  Result<std::vector<std::string>> FindByNamePostcode(const Context& ctx, db::Querier& q, std::string_view name,
                                                      std::string_view postcode) const;

  // --- The customer list ---
  // Not found (no error) for a missing id or a shell.
  Result<std::optional<CustomerFields>> Get(const Context& ctx, db::Querier& q, std::string_view id) const;
  // A new customer with a fresh id; phone_e164 is always written ("" without a phone).
  Result<std::string> Create(const Context& ctx, db::Querier& q, std::string_view region,
                             const CustomerFields& f) const;
  // Writes the fields present ("name", "email", "phone", "address",
  // "postcode", in that order; others ignored); "" stores NULL, and a phone
  // brings its E.164 form with it.
  Status SetFields(const Context& ctx, db::Querier& q, std::string_view id,
                   const std::map<std::string, std::string, std::less<>>& fields, std::string_view region) const;

  // --- Import links (entity "customer") ---
  Result<std::optional<CustomerLink>> LinkGet(const Context& ctx, db::Querier& q, std::string_view source,
                                              std::string_view external_id) const;
  // Live again if it was a tombstone.
  Status LinkPut(const Context& ctx, db::Querier& q, std::string_view source, std::string_view external_id,
                 std::string_view local_id, std::string_view baseline) const;
  Status LinkTombstone(const Context& ctx, db::Querier& q, std::string_view source,
                       std::string_view external_id) const;

  // --- Till-local records ---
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
// Trimmed, spaces removed, ASCII letters upper-cased (as the database's
// replace(upper(postcode), ' ', '') index folds).
std::string FoldPostcode(std::string_view postcode);
// The search fold with every run of white space one blank, none at the ends.
std::string FoldText(std::string_view text);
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
