#pragma once
// The customers' phone numbers in international form for the shop's country
// (column "phone_e164"), filled in by a back-fill that follows a change of
// country. "customers.phone_e164_region" marks the country the stored forms
// were computed for; it is this till's own and never travels to another.
// Every form is written by phoneE164Value. PhoneE164Backfill holds nothing.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace cv::customers {

// Returned unwrapped when the shop's country (or the region marker) moved
// on while a back-fill ran: a newer back-fill owns the work, so callers
// treat it as they treat a cancellation.
extern const Error ErrPhoneBackfillCountryChanged;

// Whether a back-fill's error is a stop, its time limit or a newer country
// change: ends that are no fault and that nobody needs to hear of.
bool PhoneBackfillEndedQuietly(const Error& err);

class PhoneE164Backfill {
 public:
  // Fills every missing "phone_e164" for the shop's country, chunk rows per
  // transaction (200 when chunk is 0 or less), first clearing every stored
  // form when they were computed for another country. Returns how many
  // customers it filled; on a failure or a cancellation the count so far
  // comes back only through the error.
  Result<int64_t> Run(const Context& ctx, db::DB& db, int chunk) const;
};

}  // namespace cv::customers
