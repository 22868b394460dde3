/*
 * Gives each condition declared in the header its single program-wide object, so an identity test
 * matches from any source file.
 */
#include "internal/channelorders/errors.h"

namespace cv::channelorders {

const Error ErrInvalidChannelOrder("invalid channel order");
const Error ErrChannelOrderNotFound("channel order not found");
const Error ErrChannelOrderActionNotAllowed("channel order action not allowed");
const Error ErrChannelOrderActionsBlocked("channel order actions blocked");

}  // namespace cv::channelorders
