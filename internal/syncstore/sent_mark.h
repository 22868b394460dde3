#pragma once
// The sent mark of a till that follows a main till (table sync_push_sent):
// the highest push-outbox number a push has carried onto the wire. It is
// written before the push's first byte goes out, so a push whose answer was
// lost counts as delivered; a push that never reached a connection counts as
// nothing. A sale whose every outbox entry lies above the mark has never left
// this till: no other till can know it, so a void or a refund of it needs no
// other till's word. The mark only rises. Every operation runs on the
// querier it is given: read in the transaction that voids or refunds a sale,
// the proof and the write cannot be parted by a push.

#include <cstdint>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::syncstore {

// The mark; 0 when there is none.
Result<int64_t> SentMark(const Context& ctx, db::Querier& q);
// Raises the mark to through; one already higher stays.
Status MarkSentThrough(const Context& ctx, db::Querier& q, int64_t through);
// Raises the mark past every number the outbox has given (also those whose
// entries are gone): a push that carries the whole outbox, or a database put
// back from a copy whose later pushes it cannot know of.
Status MarkAllSent(const Context& ctx, db::Querier& q);
// Whether the sale is this till's own, in the outbox, and no push has
// carried any entry of it. A sale not in the outbox (another till's, or one
// written before the outbox) counts as sent, and so does every sale while
// there is no mark.
Result<bool> SaleNeverSent(const Context& ctx, db::Querier& q, std::string_view sale_id);

// A push may have carried the sale: its void or refund needs the main till.
extern const Error ErrSaleSent;  // "the sale has left this till"
// SaleNeverSent as the first step of the transaction that voids the sale
// alone: ErrSaleSent when it may have left.
Status RequireNeverSent(const Context& ctx, db::Querier& q, std::string_view sale_id);

}  // namespace cv::syncstore
