#pragma once
// The check of a shipment before a "ship" action is queued: the screens run
// it on what staff typed, and the cloud push runs it again on what it sends,
// so a channel never sees a carrier or a tracking link the till would not
// show. Pure functions, safe from any thread.

#include <string>
#include <string_view>

namespace cv::channelorders {

// The limits of a shipment's fields.
inline constexpr size_t kMaxCarrierCodePoints = 64;
inline constexpr size_t kMaxTrackingNumberBytes = 64;
inline constexpr size_t kMaxTrackingURLBytes = 512;

// The field a shipment fails on and the message key of the failure; both
// empty for a valid shipment.
struct ShipmentProblem {
  std::string Field;       // "carrier", "tracking_number" or "tracking_url"
  std::string MessageKey;  // "channel_orders.error.carrier_required", ...
  bool operator==(const ShipmentProblem&) const = default;
};

// The first rule the shipment breaks, in this order: a carrier is required,
// of at most 64 code points and printable; a tracking number, when given, of
// at most 64 bytes of letters, digits, blanks and "._/-"; a tracking URL,
// when given, an https link of at most 512 bytes to a named host of at least
// two labels (no IP address, no "localhost"). The caller trims the fields.
ShipmentProblem ValidateShipment(std::string_view carrier, std::string_view tracking_number,
                                 std::string_view tracking_url);

// Valid UTF-8 without control, format or invisible characters (C0, DEL, C1,
// soft hyphen, zero-width and direction marks, the byte-order mark, every
// code point of the general category Cf). The empty text is printable.
bool Printable(std::string_view s);

}  // namespace cv::channelorders
