// The customer import's store: matching, the customer writes, import links
// and the suppression of erased customers against later imports.
#include "internal/customers/customer_import_repo.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unicode/uchar.h>

#include <array>

#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/search_fold.h"
#include "internal/db/sql_batch.h"
#include "internal/db/uuid.h"
#include "internal/phonenumber/phonenumber.h"

namespace cv::customers {

// Returned by both Create and SetFields for a name that is empty or only white space, so callers
// can tell this refusal from a database error.
const Error ErrCustomerNameRequired("customer name required");

namespace {

// NULL for "", so that an empty value is stored as no value.
std::optional<std::string_view> nullIfEmpty(std::string_view v) {
  // The result still points into the caller's text, which must outlive the statement it is bound
  // to.
  if (v.empty()) return std::nullopt;
  return v;
}

// One text column of every row, in row order.
template <class... A>
Result<std::vector<std::string>> idsQuery(const Context& ctx, db::Querier& q, std::string_view sql, const A&... args) {
  auto rows = q.Query(ctx, sql, args...);
  if (!rows) return Fail(Wrap(rows.error(), "customer lookup"));
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string id;
    if (auto st = rows->Scan(id); !st) return Fail(Wrap(st.error(), "customer lookup"));
    out.push_back(std::move(id));
  }
  // The loop also ends when reading a row fails, so Err decides whether the list is complete.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "customer lookup"));
  return out;
}

std::string nowText() { return FormatRFC3339UTC(clock::Now()); }

// Changes only the bytes a to z, so the bytes of a multi-byte UTF-8 character pass through
// untouched.
std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

// The shop's country as the region for reading national phone numbers: " de " becomes "DE". A shop
// without the setting gets an empty region, not an error.
Result<std::string> CustomerImportRepo::Region(const Context& ctx, db::Querier& q) const {
  std::string v;
  auto st = q.QueryRow(ctx, "SELECT value FROM settings WHERE key = 'store.country'").Scan(v);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return std::string();
    return Fail(Wrap(st.error(), "customer import region"));
  }
  return upperASCII(TrimUnicodeSpace(v));
}

// Returns the one stored salt and creates it on first use. Every suppression hash depends on it:
// with another salt, the hashes already stored would no longer match anything.
Result<std::vector<uint8_t>> CustomerImportRepo::Salt(const Context& ctx, db::Querier& q) const {
  auto read = [&]() -> Result<std::optional<std::vector<uint8_t>>> {
    std::vector<uint8_t> salt;
    auto st = q.QueryRow(ctx, "SELECT salt FROM customer_import_salt WHERE id = 1").Scan(salt);
    if (st) return std::optional<std::vector<uint8_t>>(std::move(salt));
    if (Is(st.error(), db::ErrNoRows)) return std::optional<std::vector<uint8_t>>();
    return Fail(Wrap(st.error(), "customer import salt"));
  };
  auto stored = read();
  if (!stored) return Fail(stored.error());
  if (*stored) return std::move(**stored);
  std::array<uint8_t, 32> fresh{};
  // RAND_bytes returns 1 only on success. Any other result stops here, so a salt of zeros is never
  // stored.
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
    return Fail(Error("customer import salt: random source failed"));
  }
  std::string_view bytes(reinterpret_cast<const char*>(fresh.data()), fresh.size());
  // If another writer stored a salt since the first read, DO NOTHING keeps that one.
  if (auto r = q.Exec(ctx, "INSERT INTO customer_import_salt (id, salt) VALUES (1, ?) ON CONFLICT (id) DO NOTHING",
                      db::Blob{bytes});
      !r) {
    return Fail(Wrap(r.error(), "customer import salt"));
  }
  // Read back instead of returning the fresh bytes: when the insert gave way to an existing row,
  // the stored salt is the one to hash with.
  stored = read();
  if (!stored) return Fail(stored.error());
  if (!*stored) return Fail(Error("customer import salt: not stored"));
  return std::move(**stored);
}

// Takes a finished hash from Hash, not the contact itself. Suppressing the same hash again
// succeeds and keeps the first erased_at.
Status CustomerImportRepo::Suppress(const Context& ctx, db::Querier& q, std::string_view kind,
                                    std::string_view hash) const {
  auto r = q.Exec(ctx,
                  "INSERT INTO customer_erasure_hashes (hash, kind, erased_at) VALUES (?, ?, ?) "
                  "ON CONFLICT (hash) DO NOTHING",
                  hash, kind, nowText());
  if (!r) return Fail(Wrap(r.error(), "customer suppression"));
  return Ok();
}

// Needs no kind, because Hash mixes the kind into the hashed text: the same value hashed as
// "email" and as "phone" gives two different hashes.
Result<bool> CustomerImportRepo::Suppressed(const Context& ctx, db::Querier& q, std::string_view hash) const {
  auto n = q.QueryRow(ctx, "SELECT COUNT(*) FROM customer_erasure_hashes WHERE hash = ?", hash).Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "customer suppression"));
  return *n > 0;
}

std::string FoldEmail(std::string_view email) { return ToLowerASCII(TrimUnicodeSpace(email)); }

// Gives "SW1A1AA" for " sw1a 1aa ". FindByNamePostcode shapes the stored column with upper and
// replace in SQL, so a change to this folding has to be made there too.
std::string FoldPostcode(std::string_view postcode) {
  std::string out;
  for (char c : TrimUnicodeSpace(postcode)) {
    if (c == ' ') continue;
    out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

// Folds with db::SearchFold, then turns each run of Unicode white space into one space and drops
// it at both ends. A folded "  a   b " comes out as "a b".
std::string FoldText(std::string_view text) {
  const std::string folded = db::SearchFold(text);
  std::string out;
  out.reserve(folded.size());
  bool gap = false;
  for (size_t i = 0; i < folded.size();) {
    const size_t start = i;
    const char32_t r = DecodeRune(folded, i);
    if (r != kInvalidRune && u_hasBinaryProperty(static_cast<UChar32>(r), UCHAR_WHITE_SPACE)) {
      // The space is only noted here and written before the next visible character, which is why
      // trailing white space leaves nothing behind.
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    // DecodeRune has moved i past the character, so start to i are its own bytes. They are copied
    // as they stand, including bytes that did not decode.
    out.append(folded, start, i - start);
  }
  return out;
}

// An empty address matches nobody, so customers without an email are not taken for one another. At
// most three ids come back, enough to tell a single match from an ambiguous one.
Result<std::vector<std::string>> CustomerImportRepo::FindByEmail(const Context& ctx, db::Querier& q,
                                                                 std::string_view email) const {
  const std::string folded = FoldEmail(email);
  if (folded.empty()) return std::vector<std::string>();
  return idsQuery(ctx, q, "SELECT id FROM customers WHERE lower(email) = ? AND name <> '' ORDER BY id LIMIT 3",
                  folded);
}

// Maps computed phone keys to the customers whose phone_e164 is still NULL, for FindByPhone to
// search beside the column. Built once, it can serve many look-ups. Customers added later through
// Create need no entry, since Create fills phone_e164 itself. The region should be the one used
// for the numbers looked up, or the keys will not meet.
Result<PendingPhones> CustomerImportRepo::PendingPhoneIndex(const Context& ctx, db::Querier& q,
                                                            std::string_view region) const {
  auto rows = q.Query(ctx,
                      "SELECT id, phone FROM customers "
                      "WHERE phone_e164 IS NULL AND phone IS NOT NULL AND phone <> '' AND name <> ''");
  if (!rows) return Fail(Wrap(rows.error(), "customer lookup"));
  PendingPhones out;
  while (rows->Next()) {
    std::string id, phone;
    if (auto st = rows->Scan(id, phone); !st) return Fail(Wrap(st.error(), "customer lookup"));
    std::string key = phoneE164Value(phone, region);
    // A phone without any digits gives an empty key and is left out; otherwise all such customers
    // would share one entry.
    if (!key.empty()) out[std::move(key)].push_back(std::move(id));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "customer lookup"));
  return out;
}

// Expects a key made by phoneE164Value, not a number as typed. The limit of three covers the
// stored matches only: pending ones are added after them, so the list can be longer and is not in
// id order throughout.
Result<std::vector<std::string>> CustomerImportRepo::FindByPhone(const Context& ctx, db::Querier& q,
                                                                 std::string_view e164,
                                                                 const PendingPhones& pending) const {
  if (e164.empty()) return std::vector<std::string>();
  auto ids =
      idsQuery(ctx, q, "SELECT id FROM customers WHERE phone_e164 = ? AND name <> '' ORDER BY id LIMIT 3", e164);
  if (!ids) return ids;
  // A pending customer's phone_e164 is NULL, so none is listed twice.
  if (auto it = pending.find(std::string(e164)); it != pending.end()) {
    ids->insert(ids->end(), it->second.begin(), it->second.end());
  }
  return ids;
}

// Both parts are required, as a name or a postcode alone is too weak a match. SQL narrows the rows
// by postcode, and the names are then compared here because FoldText has no counterpart in the
// query.
Result<std::vector<std::string>> CustomerImportRepo::FindByNamePostcode(const Context& ctx, db::Querier& q,
                                                                        std::string_view name,
                                                                        std::string_view postcode) const {
  const std::string folded = FoldPostcode(postcode);
  if (folded.empty() || TrimUnicodeSpace(name).empty()) return std::vector<std::string>();
  auto rows = q.Query(ctx,
                      "SELECT id, name FROM customers WHERE replace(upper(postcode), ' ', '') = ? AND name <> '' "
                      "ORDER BY id",
                      folded);
  if (!rows) return Fail(Wrap(rows.error(), "customer lookup"));
  const std::string want = FoldText(name);
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string id, stored;
    if (auto st = rows->Scan(id, stored); !st) return Fail(Wrap(st.error(), "customer lookup"));
    if (FoldText(stored) == want) out.push_back(std::move(id));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "customer lookup"));
  return out;
}

// A row with an empty name is reported like a missing one, as no value. Empty and NULL contact
// fields both read as "", so the caller cannot tell them apart.
Result<std::optional<CustomerFields>> CustomerImportRepo::Get(const Context& ctx, db::Querier& q,
                                                              std::string_view id) const {
  CustomerFields f;
  auto st = q.QueryRow(ctx,
                       "SELECT name, COALESCE(email, ''), COALESCE(phone, ''), COALESCE(address, ''), "
                       "COALESCE(postcode, '') FROM customers WHERE id = ? AND name <> ''",
                       id)
                .Scan(f.Name, f.Email, f.Phone, f.Address, f.Postcode);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return std::optional<CustomerFields>();
    return Fail(Wrap(st.error(), "customer read"));
  }
  return std::optional<CustomerFields>(std::move(f));
}

// Stores empty contact fields as NULL, but phone_e164 always as text, "" when there is nothing to
// compute. NULL there means not computed yet, and would put the customer among the pending ones.
Result<std::string> CustomerImportRepo::Create(const Context& ctx, db::Querier& q, std::string_view region,
                                               const CustomerFields& f) const {
  if (TrimUnicodeSpace(f.Name).empty()) return Fail(ErrCustomerNameRequired);
  auto id = db::NewUUID();
  if (!id) return Fail(Wrap(id.error(), "customer create"));
  auto r = q.Exec(ctx,
                  "INSERT INTO customers (id, name, phone, phone_e164, email, address, postcode) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?)",
                  *id, f.Name, nullIfEmpty(f.Phone), phoneE164Value(f.Phone, region), nullIfEmpty(f.Email),
                  nullIfEmpty(f.Address), nullIfEmpty(f.Postcode));
  if (!r) return Fail(Wrap(r.error(), "customer create"));
  return std::move(*id);
}

// Writes only the fields present in the map and ignores keys the table does not list. A field
// present but empty is cleared to NULL, except the name, which may not be blank. Each field is its
// own UPDATE, so a caller that needs all or nothing must hold a transaction. An id without a row
// is not reported.
Status CustomerImportRepo::SetFields(const Context& ctx, db::Querier& q, std::string_view id,
                                     const std::map<std::string, std::string, std::less<>>& fields,
                                     std::string_view region) const {
  // Column names come from this table only, never from the caller's keys.
  static constexpr std::pair<std::string_view, std::string_view> kWrites[] = {
      {"name", "UPDATE customers SET name = ? WHERE id = ?"},
      {"email", "UPDATE customers SET email = ? WHERE id = ?"},
      {"phone", "UPDATE customers SET phone = ?, phone_e164 = ? WHERE id = ?"},
      {"address", "UPDATE customers SET address = ? WHERE id = ?"},
      {"postcode", "UPDATE customers SET postcode = ? WHERE id = ?"},
  };
  // Runs in the table's order, not the map's. With the name first, a blank name is refused before
  // any other field has been written.
  for (const auto& [field, sql] : kWrites) {
    auto it = fields.find(field);
    if (it == fields.end()) continue;
    const std::string& v = it->second;
    Result<db::ExecResult> r = db::ExecResult{};
    if (field == "name") {
      if (TrimUnicodeSpace(v).empty()) return Fail(ErrCustomerNameRequired);
      r = q.Exec(ctx, sql, v, id);
    } else if (field == "phone") {
      // The phone and its key change in one statement; a key left from the old number would keep
      // matching the customer to it.
      r = q.Exec(ctx, sql, nullIfEmpty(v), phoneE164Value(v, region), id);
    } else {
      r = q.Exec(ctx, sql, nullIfEmpty(v), id);
    }
    if (!r) return Fail(Wrap(r.error(), "customer update"));
  }
  return Ok();
}

// Has three answers: no value when the record was never linked, a link with its LocalID, or a
// tombstone with Erased set. Callers must look at Erased before using LocalID, which is empty on a
// tombstone.
Result<std::optional<CustomerLink>> CustomerImportRepo::LinkGet(const Context& ctx, db::Querier& q,
                                                                std::string_view source,
                                                                std::string_view external_id) const {
  CustomerLink link;
  std::optional<std::string> baseline, erased;
  auto st = q.QueryRow(ctx,
                       "SELECT local_id, baseline_hash, erased_at FROM import_source_links "
                       "WHERE source = ? AND entity = 'customer' AND external_id = ?",
                       source, external_id)
                .Scan(link.LocalID, baseline, erased);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return std::optional<CustomerLink>();
    return Fail(Wrap(st.error(), "customer link"));
  }
  // A link stored without a baseline reads as "", the same as an empty one.
  link.Baseline = baseline.value_or("");
  link.Erased = erased.has_value();
  return std::optional<CustomerLink>(std::move(link));
}

// Creates the link or points an existing one at local_id. It also clears erased_at, so calling it
// for a tombstone brings the link back to life; check LinkGet first where that must not happen.
// The baseline may be empty, the other three may not.
Status CustomerImportRepo::LinkPut(const Context& ctx, db::Querier& q, std::string_view source,
                                   std::string_view external_id, std::string_view local_id,
                                   std::string_view baseline) const {
  if (source.empty() || external_id.empty() || local_id.empty()) {
    return Fail(Error("customer link: every field is required"));
  }
  // The numbered parameters let the insert and the update share the same five values.
  auto r = q.Exec(ctx,
                  "INSERT INTO import_source_links (source, entity, external_id, local_id, updated_at, baseline_hash, "
                  "erased_at) VALUES (?1, 'customer', ?2, ?3, ?4, ?5, NULL) "
                  "ON CONFLICT (source, entity, external_id) DO UPDATE SET local_id = ?3, updated_at = ?4, "
                  "baseline_hash = ?5, erased_at = NULL",
                  source, external_id, local_id, nowText(), baseline);
  if (!r) return Fail(Wrap(r.error(), "customer link put"));
  return Ok();
}

// Marks one external record as erased, also when it was never linked: the insert then creates the
// tombstone at once, so a later LinkGet finds it. ?3 serves as both updated_at and erased_at.
Status CustomerImportRepo::LinkTombstone(const Context& ctx, db::Querier& q, std::string_view source,
                                         std::string_view external_id) const {
  auto r = q.Exec(ctx,
                  "INSERT INTO import_source_links (source, entity, external_id, local_id, updated_at, baseline_hash, "
                  "erased_at) VALUES (?1, 'customer', ?2, '', ?3, NULL, ?3) "
                  "ON CONFLICT (source, entity, external_id) DO UPDATE SET local_id = '', updated_at = ?3, "
                  "baseline_hash = NULL, erased_at = ?3",
                  source, external_id, nowText());
  if (!r) return Fail(Wrap(r.error(), "customer link tombstone"));
  return Ok();
}

// HMAC-SHA-256 of "kind:value" with the salt as key, in hex. Any difference in the value gives
// another hash, so it must be folded the same way when it is stored and when it is checked:
// FoldEmail for an email, PhoneKeyForms for a phone.
std::string Hash(std::span<const uint8_t> salt, std::string_view kind, std::string_view value) {
  std::string msg;
  msg.reserve(kind.size() + 1 + value.size());
  msg.append(kind).append(":").append(value);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac.data(), &len);
  // The buffer has room for the longest digest; len is 32 for SHA-256, and only those bytes are
  // encoded.
  return HexEncode(std::span<const unsigned char>(mac.data(), len));
}

// Lists the forms under which a number may turn up. "030 1234" with the key "+49301234" gives
// "+49301234" and "0301234". When the key is itself only the digits, the two are equal and one
// form remains.
std::vector<std::string> PhoneKeyForms(std::string_view phone, std::string_view e164) {
  std::vector<std::string> out;
  if (!e164.empty()) out.emplace_back(e164);
  std::string digits = phonenumber::Digits(phone);
  if (!digits.empty() && digits != e164) out.push_back(std::move(digits));
  return out;
}

// Falls back to the bare digits when the number cannot be normalised for the region, and to ""
// when it has none. It never returns NULL, so a stored result always takes the customer off the
// pending list.
std::string phoneE164Value(std::string_view phone, std::string_view region) {
  if (auto n = phonenumber::Normalise(phone, region)) return *n;
  return phonenumber::Digits(phone);
}

// Suppresses a customer's email and phone against later imports and turns the import links into
// tombstones. It reads the contact from the customer row, so it must run before that row is
// cleared or deleted, and in the same transaction if the two are to succeed together.
Status recordCustomerErasure(const Context& ctx, db::Querier& tx, std::string_view customer_id) {
  std::optional<std::string> email, phone;
  auto st = tx.QueryRow(ctx, "SELECT email, phone FROM customers WHERE id = ?", customer_id).Scan(email, phone);
  if (!st) {
    // Without a row there is no contact to hash, so this ends as a success and leaves the links as
    // they are.
    if (Is(st.error(), db::ErrNoRows)) return Ok();
    return Fail(Wrap(st.error(), "erase customer: read contact"));
  }
  CustomerImportRepo repo;
  auto salt = repo.Salt(ctx, tx);
  if (!salt) return Fail(salt.error());
  // An email that is empty after folding is skipped, since its hash would stand for every customer
  // without one.
  if (std::string folded = FoldEmail(email.value_or("")); !folded.empty()) {
    if (auto s = repo.Suppress(ctx, tx, "email", Hash(*salt, "email", folded)); !s) return s;
  }
  if (phone && !phone->empty()) {
    auto region = repo.Region(ctx, tx);
    if (!region) return Fail(region.error());
    // Each form gets its own hash, so a later import is recognised whether its number normalises
    // or only its digits agree.
    for (const std::string& form : PhoneKeyForms(*phone, phoneE164Value(*phone, *region))) {
      if (auto s = repo.Suppress(ctx, tx, "phone", Hash(*salt, "phone", form)); !s) return s;
    }
  }
  // Goes by local_id and so reaches this customer's links from every source, unlike LinkTombstone,
  // which marks a single external record. Clearing local_id means the links can no longer be found
  // through the customer afterwards.
  auto r =
      tx.Exec(ctx,
              "UPDATE import_source_links SET local_id = '', baseline_hash = NULL, erased_at = ?1, updated_at = ?1 "
              "WHERE entity = 'customer' AND local_id = ?2",
              nowText(), customer_id);
  if (!r) return Fail(Wrap(r.error(), "erase customer: tombstone links"));
  return Ok();
}

}  // namespace cv::customers
