#pragma once
// How much motion and decoration this till's screens paint ("full",
// "balanced" or "light"), from the machine the server runs on: a single-board
// computer, a shell drawing with WebKitGTK or a weak machine gets "light",
// every other machine "full". Plain functions over plain values; safe from
// any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::fxlevel {

// What the detection reads of the host.
struct Signals {
  int Cores = 0;          // logical processors
  uint64_t MemTotal = 0;  // bytes; 0 when unknown
  std::string Model;      // a single-board computer's model, empty elsewhere
  std::string Engine;     // the local shell's browser engine: "webkitgtk" on Linux, else empty
  std::string OS;         // the build's operating system ("windows", "linux")
  std::string Arch;       // the build's processor architecture ("amd64")

  // "cores=8|ram=16g|model=-|linux/amd64|engine=webkitgtk": changes exactly when
  // a signal the detection reads changes.
  std::string Fingerprint() const;
};

// One part of a stored detection reason: "pi", "webkitgtk" (Value 0),
// "cores" and "ram" (Value the count of processors or whole GiB).
struct ReasonToken {
  std::string Name;
  int64_t Value = 0;
  bool operator==(const ReasonToken&) const = default;
};

// "auto", "full", "balanced" or "light".
bool ValidSetting(std::string_view level);

// This host's signals: memory from "/proc/meminfo" on Linux only.
Signals ReadSignals();

// The "MemTotal:" line of a "/proc/meminfo" text in bytes; none when missing,
// zero or not a number.
std::optional<uint64_t> parseMemTotal(std::string_view meminfo);

// The board model of a single-board computer from its device-tree model file;
// empty when there is none.
std::string PiModel();

// The level ("full" or "light", never "balanced") and the reason: every
// signal that has a value, as tokens joined by ",".
struct Detection {
  std::string level;
  std::string reason;
};
Detection Detect(const Signals& s);

// The tokens of a stored reason that are well formed, in their order.
std::vector<ReasonToken> ParseReason(std::string_view reason);

}  // namespace cv::fxlevel
