#pragma once
// The conditions the channel order stores' callers test for, by identity
// through any wrapping (cv::Is).

#include "internal/base/error.h"

namespace cv::channelorders {

// A revision that Apply refuses as it stands (a required field blank, a
// quantity or amount out of range, too many lines): the message says which
// ("channel order: line L1 quantity must be above zero"). Delivering it again
// cannot succeed; nothing was written.
extern const Error ErrInvalidChannelOrder;  // "invalid channel order"
// No channel order has the id.
extern const Error ErrChannelOrderNotFound;  // "channel order not found"
// The action does not fit the order now, or its payload does not fit the
// action (a shipment only for "ship", a cancel record only for "cancel").
extern const Error ErrChannelOrderActionNotAllowed;  // "channel order action not allowed"
// Some action is blocked: no order takes a new action until staff dismiss it.
extern const Error ErrChannelOrderActionsBlocked;  // "channel order actions blocked"

}  // namespace cv::channelorders
