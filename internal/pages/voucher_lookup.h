#pragma once
// A voucher's value counts on the main till: a till that follows one looks
// vouchers up there (and takes the answer over its own copy), reserves a
// sale's voucher payments there before it stores the sale, and releases what
// a failed tender reserved. A voucher payment the main till does not confirm
// is refused: this till's copy cannot tell what the other tills spent. Every
// reservation is recorded here before it is asked for, so that one whose
// release failed, whose answer got lost or whose till stopped mid-tender is
// released later (at start and every minute) rather than stranding the
// customer's balance. A till that follows a main till but holds no bearer
// for it (Deps::FollowsMainTill without a SyncTarget) cannot ask: it treats
// the main till as away. On a main or single till nothing is sent. Safe
// from any request.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/vouchers/voucher_repo.h"

namespace cv {
class Context;
}
namespace cv::tasks {
class Group;
}

namespace cv::pages {

struct Deps;

enum lookupOutcome {
  lookupSkipped,   // no main till to ask
  lookupFound,     // the main till answered with the voucher
  lookupNotFound,  // the main till knows no such voucher
  lookupFailed,    // unreachable or a bad answer
};
struct primaryVoucherLookup {
  lookupOutcome Outcome = lookupSkipped;
  std::optional<vouchers::Voucher> Voucher;
  bool AcceptsTopUp = false;
};
// Asks the main till for the voucher (2 s at most); the voucher it answers
// becomes this till's copy of it.
primaryVoucherLookup lookupVoucherOnPrimary(const Context& ctx, const Deps& deps, std::string_view id);

// A voucher as a till shows it and acts on it: the main till's where this
// till follows one and it answered, else this till's own. Confirmed is false
// when a main till was asked and did not answer with the voucher: the
// balance is then only the last one this till knew.
struct shownVoucher {
  std::optional<vouchers::Voucher> Voucher;  // none: no such voucher
  bool Confirmed = true;
};
// A store error reading this till's copy is an error; not found is no voucher.
Result<shownVoucher> voucherAsShown(const Context& ctx, const Deps& deps, std::string_view id);

// The main till did not answer a voucher payment's reservation, or answered
// nothing this till can rely on: the payment is refused (and whatever may
// have been reserved is released).
extern const Error ErrVoucherUnconfirmed;  // "the main till could not confirm the voucher's balance"
// The main till takes a voucher payment only on the cashier's own proof (the
// one it handed this till at their sign-in with the PIN): this till holds
// none for them, or the main till did not take it.
// "the main till needs the cashier's sign-in proof for a voucher payment"
extern const Error ErrVoucherPersonUnproven;
struct voucherReservation {
  bool Handled = false;  // the main till reserved it: the local copy is not tested again
};
// Reserves the amount of the voucher for the sale on the main till, for the
// cashier actor_id (with their proof). A refusal the main till states comes
// back as the vouchers store's error (not found, not active, single-purpose,
// balance short, another amount for the sale) or ErrVoucherPersonUnproven;
// a main till that cannot decide refuses it with ErrVoucherUnconfirmed. A
// reserved voucher becomes this till's copy as the main till had it before
// the reservation. Handled is false only where there is no main till: the
// till's own ledger decides.
Result<voucherReservation> voucherRedeemWriteThrough(const Context& ctx, const Deps& deps, std::string_view voucher_id,
                                                     int64_t amount_minor, std::string_view sale_id,
                                                     std::string_view actor_id);
// The tender failed: asks the main till to give the reservation back (with
// the proof of the cashier it was made for when this till holds it),
// whatever the caller's cancellation; kept for a later try when it does not
// confirm.
void releaseVoucherOnPrimary(const Context& ctx, const Deps& deps, std::string_view voucher_id,
                             std::string_view sale_id, std::string_view actor_id);
// The sale is stored: its reservations stand (the journal tells the main till).
void keepVoucherReservations(const Context& ctx, const Deps& deps, std::string_view sale_id);
// A balance correction on a till that follows a main till is made on the
// main till's ledger first, then mirrored here. Handled false: there is no
// main till, and the caller corrects its own table. With Handled and no
// error the correction is in force on the main till (Voucher as it answered);
// an error means nothing may be applied here: the store's refusals, or one
// of these two.
extern const Error ErrVoucherCorrectionUnreachable;  // "main till unreachable for voucher correction"
extern const Error ErrVoucherCorrectionUnconfirmed;  // "main till did not confirm the voucher correction"
// The main till takes a correction only on the operator's proof.
// "the main till needs the operator's sign-in proof for the correction"
extern const Error ErrVoucherCorrectionUnproven;
struct voucherCorrection {
  bool Handled = false;
  vouchers::Voucher Voucher;
};
Result<voucherCorrection> adjustVoucherOnPrimary(const Context& ctx, const Deps& deps,
                                                 const vouchers::VoucherAdjustment& a);
// In one transaction: a voucher unknown here is copied at the balance the
// operator saw, then the correction recorded once per adjustment id.
Status mirrorVoucherAdjustmentLocally(const Context& ctx, const Deps& deps, const vouchers::VoucherAdjustment& a,
                                      const vouchers::Voucher& main);

// One round of releasing what is left: records of stored sales dropped, the
// others released; at start every one still being made counts as left. A
// release goes on this till's word (with the person's proof when it holds
// it): the main till gives back what this till reserved without anyone
// signing in. One the main till takes only on a person's proof (it holds it
// for no till it can name) waits until they sign in here again. Answers how
// many were sent and the main till did not confirm.
size_t retryVoucherReleases(const Context& ctx, const Deps& deps, bool at_start);
// How often a round runs while nothing sent waits for the main till (a
// minute; tests lengthen it).
std::chrono::milliseconds& voucherReleaseRoundEvery();
// At start, then every round, every 5 s while a release the main till did
// not confirm waits, and at once whenever a person's proof arrives (someone
// signed in here): a release that waited for it goes then.
void StartVoucherReleaseRetry(const Context& ctx, const Deps& deps, tasks::Group& wg);

}  // namespace cv::pages
