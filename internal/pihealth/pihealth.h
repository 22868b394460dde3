#pragma once
// The power check of a Raspberry Pi till: an under-rated supply starves the
// USB devices (the touchscreen first), and a till in kiosk mode shows no
// desktop that would warn about it. Every 300 s the board's firmware tool
// ("vcgencmd get_throttled") and, when it finds nothing, the current the
// supply negotiated are checked; once under-powered the status stays so until
// the process ends. Nothing runs on any other machine. The status is one
// atomic value, read by every page render.

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"

namespace cv::tasks {
class Group;
}

namespace cv::pihealth {

// Where the check looks; the board's own places unless a test says otherwise.
struct Board {
  std::string model_path = "/proc/device-tree/model";
  std::string current_path = "/proc/device-tree/chosen/power/max_current";
  std::string vcgencmd = "vcgencmd";  // looked up on PATH without a "/"
};

// The board model when it is a Raspberry Pi, else "".
std::string PiModel(const Board& board = {});
// Starts the check task (first after 15 s) on a Raspberry Pi; nothing elsewhere.
void Start(const Context& ctx, tasks::Group& wg, const Board& board = {});
// One check; it never clears a stored finding.
void CheckOnce(const Context& ctx, const Board& board = {});

// Whether "throttled=0x…" reports under-voltage now or since boot.
bool ThrottledUnderpowered(std::string_view output);
// Whether a big-endian milliampere value is from 1 to 4999.
bool CurrentUnderpowered(std::string_view bytes);

// The template function "psuunderpowered".
bool Underpowered();
// Forgets the status (tests only).
void ResetForTest();

}  // namespace cv::pihealth
