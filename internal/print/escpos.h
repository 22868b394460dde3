#pragma once
// The ESC/POS commands every document of the till is written with, and the
// small writer the renderers build a document in. Nothing else of the command
// set is ever sent, so a printer sees the same few commands from every path.

#include <string>
#include <string_view>

namespace cv::print::esc {

inline constexpr std::string_view kInit{"\x1B\x40", 2};
inline constexpr std::string_view kAlignLeft{"\x1B\x61\x00", 3};
inline constexpr std::string_view kAlignCentre{"\x1B\x61\x01", 3};
inline constexpr std::string_view kBoldOn{"\x1B\x45\x01", 3};
inline constexpr std::string_view kBoldOff{"\x1B\x45\x00", 3};
inline constexpr std::string_view kDoubleOn{"\x1D\x21\x11", 3};
inline constexpr std::string_view kDoubleOff{"\x1D\x21\x00", 3};
// 50 ms on, 500 ms off (units of 2 ms) on connector pin 2 or pin 5.
inline constexpr std::string_view kDrawerPin2{"\x1B\x70\x00\x19\xFA", 5};
inline constexpr std::string_view kDrawerPin5{"\x1B\x70\x01\x19\xFA", 5};
inline constexpr std::string_view kBarcodeHeight{"\x1D\x68\x50", 3};  // 80 dots
inline constexpr std::string_view kBarcodeTextBelow{"\x1D\x48\x02", 3};
inline constexpr std::string_view kFeedCut{"\x1D\x56\x42\x03", 4};  // feed 3, partial cut

// The pulse for a drawer pin: pin 5 for 5, pin 2 for every other value.
inline std::string_view drawerPulse(int pin) { return pin == 5 ? kDrawerPin5 : kDrawerPin2; }

// ESC t n for the character set's code page; "" for "ascii", "utf8" and any
// other name.
std::string codePageCommand(std::string_view charset);

}  // namespace cv::print::esc

namespace cv::print {

// A document under construction: its bytes, and text lines encoded in one
// character set.
class escWriter {
 public:
  explicit escWriter(std::string_view charset) : charset_(charset) {}

  void raw(std::string_view bytes) { out_.append(bytes); }
  // The text in the character set, then a line feed.
  void line(std::string_view text);
  // 42 "-" and a line feed.
  void rule();

  // init and the code page command.
  void begin();

  std::string& bytes() { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string charset_;
  std::string out_;
};

}  // namespace cv::print
