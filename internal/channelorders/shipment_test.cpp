// The shipment check: the first rule broken decides the field and the text.

#include "internal/channelorders/shipment.h"

#include <gtest/gtest.h>

#include <string>

namespace cv::channelorders {
namespace {

// Each row breaks one rule, or sits just inside a limit, except the row without a carrier: its
// number and URL are bad too, which proves that the carrier is judged first.
TEST(ValidateShipment, FirstBrokenRuleDecides) {
  // Exercises every optional part of the URL pattern at once: port, percent escape, query and
  // fragment.
  const std::string ok_url = "https://track.example.com:8443/p/a%20b?id=1&x=y#top";
  struct Case {
    const char* what;
    std::string carrier, number, url;
    ShipmentProblem want;
  } cases[] = {
      {"carrier alone", "DHL", "", "", {}},
      {"everything, a two-label host with port, path, query and fragment", "Royal Mail", "AB-12.3_4/5", ok_url, {}},
      {"64 code points of carrier", std::string(64, 'x'), "", "", {}},
      {"64 letters of Arabic (128 bytes)", [] { std::string s; for (int i = 0; i < 64; ++i) s += "\xd8\xa8"; return s; }(), "", "", {}},
      {"no carrier, even with bad tracking", "", "#", "http://x", {"carrier", "channel_orders.error.carrier_required"}},
      {"65 code points", std::string(65, 'x'), "", "", {"carrier", "channel_orders.error.carrier_invalid"}},
      {"a zero-width space", "DH\xe2\x80\x8bL", "", "", {"carrier", "channel_orders.error.carrier_invalid"}},
      {"a line break", "DHL\nExpress", "", "", {"carrier", "channel_orders.error.carrier_invalid"}},
      {"not UTF-8", "DH\xff", "", "", {"carrier", "channel_orders.error.carrier_invalid"}},
      {"a hash in the number", "DHL", "AB#12", "", {"tracking_number", "channel_orders.error.tracking_number_invalid"}},
      {"65 bytes of number", "DHL", std::string(65, '1'), "", {"tracking_number", "channel_orders.error.tracking_number_invalid"}},
      {"64 bytes of number", "DHL", std::string(64, '1'), "", {}},
      {"plain http", "DHL", "1", "http://track.example.com/1", {"tracking_url", "channel_orders.error.tracking_url_invalid"}},
      {"four dotted numbers", "DHL", "", "https://10.0.0.1/x", {"tracking_url", "channel_orders.error.tracking_url_invalid"}},
      {"a .localhost host", "DHL", "", "https://shop.localhost/x", {"tracking_url", "channel_orders.error.tracking_url_invalid"}},
      {"a .LOCALHOST host", "DHL", "", "https://shop.LocalHost:443/x", {"tracking_url", "channel_orders.error.tracking_url_invalid"}},
      {"one label", "DHL", "", "https://intranet/x", {"tracking_url", "channel_orders.error.tracking_url_invalid"}},
      {"a blank in the path", "DHL", "", "https://track.example.com/a b", {"tracking_url", "channel_orders.error.tracking_url_invalid"}},
      {"a script scheme", "DHL", "", "javascript:alert(1)", {"tracking_url", "channel_orders.error.tracking_url_invalid"}},
      {"513 bytes", "DHL", "", "https://track.example.com/" + std::string(513 - 26, 'a'), {"tracking_url", "channel_orders.error.tracking_url_invalid"}},
      {"512 bytes", "DHL", "", "https://track.example.com/" + std::string(512 - 26, 'a'), {}},
  };
  for (const Case& c : cases) {
    // Compares field and message key together, so the right field with the wrong text still fails.
    EXPECT_EQ(ValidateShipment(c.carrier, c.number, c.url), c.want) << c.what;
  }
}

TEST(Printable, RefusesInvisibleAndControlCharacters) {
  EXPECT_TRUE(Printable(""));
  // Accented letters and the en dash lie outside ASCII but are visible, so they pass.
  EXPECT_TRUE(Printable("Colis Privé – 24h"));
  // In order: tab, DEL, a C1 control, soft hyphen, right-to-left override, a direction isolate,
  // the byte-order mark and a tag character, which only the Cf test catches. The last text is an
  // overlong encoding of a slash, refused as invalid UTF-8.
  for (const char* s : {"a\tb", "a\x7f", "a\xc2\x85", "soft\xc2\xad", "rtl\xe2\x80\xae", "iso\xe2\x81\xa6",
                        "bom\xef\xbb\xbf", "tag\xf3\xa0\x80\x81", "\xc0\xaf"}) {
    EXPECT_FALSE(Printable(s)) << s;
  }
}

}  // namespace
}  // namespace cv::channelorders
