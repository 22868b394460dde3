// Suppression of erased customers against later imports.
#include "internal/customers/customer_import_repo.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/sql_batch.h"
#include "internal/phonenumber/phonenumber.h"

namespace cv::customers {

namespace {

std::string nowText() { return FormatRFC3339UTC(clock::Now()); }

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

Result<std::string> CustomerImportRepo::Region(const Context& ctx, db::Querier& q) const {
  std::string v;
  auto st = q.QueryRow(ctx, "SELECT value FROM settings WHERE key = 'store.country'").Scan(v);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return std::string();
    return Fail(Wrap(st.error(), "customer import region"));
  }
  return upperASCII(TrimUnicodeSpace(v));
}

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
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
    return Fail(Error("customer import salt: random source failed"));
  }
  std::string_view bytes(reinterpret_cast<const char*>(fresh.data()), fresh.size());
  if (auto r = q.Exec(ctx, "INSERT INTO customer_import_salt (id, salt) VALUES (1, ?) ON CONFLICT (id) DO NOTHING",
                      db::Blob{bytes});
      !r) {
    return Fail(Wrap(r.error(), "customer import salt"));
  }
  stored = read();
  if (!stored) return Fail(stored.error());
  if (!*stored) return Fail(Error("customer import salt: not stored"));
  return std::move(**stored);
}

Status CustomerImportRepo::Suppress(const Context& ctx, db::Querier& q, std::string_view kind,
                                    std::string_view hash) const {
  auto r = q.Exec(ctx,
                  "INSERT INTO customer_erasure_hashes (hash, kind, erased_at) VALUES (?, ?, ?) "
                  "ON CONFLICT (hash) DO NOTHING",
                  hash, kind, nowText());
  if (!r) return Fail(Wrap(r.error(), "customer suppression"));
  return Ok();
}

Result<bool> CustomerImportRepo::Suppressed(const Context& ctx, db::Querier& q, std::string_view hash) const {
  auto n = q.QueryRow(ctx, "SELECT COUNT(*) FROM customer_erasure_hashes WHERE hash = ?", hash).Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "customer suppression"));
  return *n > 0;
}

std::string FoldEmail(std::string_view email) { return ToLowerASCII(TrimUnicodeSpace(email)); }

std::string Hash(std::span<const uint8_t> salt, std::string_view kind, std::string_view value) {
  std::string msg;
  msg.reserve(kind.size() + 1 + value.size());
  msg.append(kind).append(":").append(value);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac.data(), &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 0x0f];
  }
  return out;
}

std::vector<std::string> PhoneKeyForms(std::string_view phone, std::string_view e164) {
  std::vector<std::string> out;
  if (!e164.empty()) out.emplace_back(e164);
  std::string digits = phonenumber::Digits(phone);
  if (!digits.empty() && digits != e164) out.push_back(std::move(digits));
  return out;
}

std::string phoneE164Value(std::string_view phone, std::string_view region) {
  if (auto n = phonenumber::Normalise(phone, region)) return *n;
  return phonenumber::Digits(phone);
}

Status recordCustomerErasure(const Context& ctx, db::Querier& tx, std::string_view customer_id) {
  std::optional<std::string> email, phone;
  auto st = tx.QueryRow(ctx, "SELECT email, phone FROM customers WHERE id = ?", customer_id).Scan(email, phone);
  if (!st) {
    if (Is(st.error(), db::ErrNoRows)) return Ok();
    return Fail(Wrap(st.error(), "erase customer: read contact"));
  }
  CustomerImportRepo repo;
  auto salt = repo.Salt(ctx, tx);
  if (!salt) return Fail(salt.error());
  if (std::string folded = FoldEmail(email.value_or("")); !folded.empty()) {
    if (auto s = repo.Suppress(ctx, tx, "email", Hash(*salt, "email", folded)); !s) return s;
  }
  if (phone && !phone->empty()) {
    auto region = repo.Region(ctx, tx);
    if (!region) return Fail(region.error());
    for (const std::string& form : PhoneKeyForms(*phone, phoneE164Value(*phone, *region))) {
      if (auto s = repo.Suppress(ctx, tx, "phone", Hash(*salt, "phone", form)); !s) return s;
    }
  }
  auto r =
      tx.Exec(ctx,
              "UPDATE import_source_links SET local_id = '', baseline_hash = NULL, erased_at = ?1, updated_at = ?1 "
              "WHERE entity = 'customer' AND local_id = ?2",
              nowText(), customer_id);
  if (!r) return Fail(Wrap(r.error(), "erase customer: tombstone links"));
  return Ok();
}

}  // namespace cv::customers
