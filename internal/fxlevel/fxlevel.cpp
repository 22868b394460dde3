/*
 * Reads the host's signals, turns them into a paint level with a reason text, and reads such a
 * reason back into tokens. ReadSignals gathers the values and Detect judges them without touching
 * the host, so any machine can be tried with plain values. Zero or empty stands for unknown
 * throughout, and an unknown signal neither makes a machine light nor appears in the reason.
 * ParseReason must know each token that Detect writes.
 */
#include "internal/fxlevel/fxlevel.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/logging/startup.h"

namespace cv::fxlevel {

namespace {

constexpr uint64_t kLightMemory = uint64_t{2} << 30;  // 2 GiB or less paints light

// Memory rounded to the nearest GiB, halves up, never below 1 when known.
uint64_t wholeGiB(uint64_t bytes) {
  // Adding half a GiB before the shift rounds to the nearest: 1.5 GiB becomes 2 and 1.4 becomes 1.
  // 0.3 GiB would give 0, which the next line lifts to 1.
  uint64_t g = (bytes + (uint64_t{1} << 29)) >> 30;
  return g == 0 && bytes != 0 ? 1 : g;
}

std::optional<int64_t> positiveWhole(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The number must fill the whole text, so "6x", an empty text, an overflow and 0 are all
  // refused.
  if (ec != std::errc() || end != text.data() + text.size() || n < 1) return std::nullopt;
  return n;
}

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  // Copies until the stream ends and asks for no size, since files under /proc report a size of 0.
  out << in.rdbuf();
  return out.str();
}

}  // namespace

bool ValidSetting(std::string_view level) {
  return level == "auto" || level == "full" || level == "balanced" || level == "light";
}

std::string Signals::Fingerprint() const {
  // Rounded memory keeps the text steady when the reported total shifts by a few kilobytes.
  std::string ram = MemTotal == 0 ? "unknown" : std::to_string(wholeGiB(MemTotal)) + "g";
  return "cores=" + std::to_string(Cores) + "|ram=" + ram + "|model=" + (Model.empty() ? "-" : Model) + "|" + OS +
         "/" + Arch + "|engine=" + (Engine.empty() ? "-" : Engine);
}

std::optional<uint64_t> parseMemTotal(std::string_view meminfo) {
  while (!meminfo.empty()) {
    size_t nl = meminfo.find('\n');
    std::string_view line = meminfo.substr(0, nl);
    meminfo = nl == std::string_view::npos ? std::string_view() : meminfo.substr(nl + 1);
    if (line.size() > 64 * 1024) continue;
    std::istringstream fields{std::string(line)};
    std::string first, second;
    // A line with fewer than two fields is passed over, even "MemTotal:" alone; a bad number after
    // that name ends the search instead.
    if (!(fields >> first >> second) || first != "MemTotal:") continue;
    uint64_t kb = 0;
    auto [end, ec] = std::from_chars(second.data(), second.data() + second.size(), kb);
    if (ec != std::errc() || end != second.data() + second.size() || kb == 0) return std::nullopt;
    // The product in bytes would wrap around beyond this limit.
    if (kb > UINT64_MAX / 1024) return std::nullopt;
    return kb * 1024;
  }
  return std::nullopt;
}

std::string PiModel() {
  for (const char* path : {"/proc/device-tree/model", "/sys/firmware/devicetree/base/model"}) {
    // Device-tree texts end in a NUL byte, which would otherwise stay in the model and the
    // fingerprint.
    std::string model = readFile(path);
    while (!model.empty() && (model.back() == '\0' || model.back() == '\n')) model.pop_back();
    if (model.starts_with("Raspberry Pi")) return model;
  }
  return {};
}

Signals ReadSignals() {
  Signals s;
  // The library may answer 0 when it cannot tell, which Detect treats as unknown.
  s.Cores = static_cast<int>(std::thread::hardware_concurrency());
  s.Model = PiModel();
  s.OS = std::string(logging::BuildOS());
  s.Arch = std::string(logging::BuildArch());
  if (s.OS == "linux") {
    s.Engine = "webkitgtk";
    s.MemTotal = parseMemTotal(readFile("/proc/meminfo")).value_or(0);
  }
  return s;
}

Detection Detect(const Signals& s) {
  // One sign is enough. Memory is compared in bytes, not in the rounded GiB of the reason, so a
  // byte over 2 GiB is no longer light.
  bool light = !s.Model.empty() || s.Engine == "webkitgtk" || (s.Cores > 0 && s.Cores <= 2) ||
               (s.MemTotal > 0 && s.MemTotal <= kLightMemory);
  std::string reason;
  auto add = [&reason](std::string token) {
    if (!reason.empty()) reason += ',';
    reason += token;
  };
  if (!s.Model.empty()) add("pi");
  if (s.Engine == "webkitgtk") add("webkitgtk");
  if (s.Cores > 0) add("cores=" + std::to_string(s.Cores));
  if (s.MemTotal > 0) add("ram=" + std::to_string(wholeGiB(s.MemTotal)) + "g");
  return {light ? "light" : "full", reason};
}

std::vector<ReasonToken> ParseReason(std::string_view reason) {
  std::vector<ReasonToken> out;
  while (true) {
    size_t comma = reason.find(',');
    std::string_view part = reason.substr(0, comma);
    size_t eq = part.find('=');
    std::string_view name = part.substr(0, eq);
    if (eq == std::string_view::npos) {
      // These two names count only without a value; an empty part between commas matches neither
      // and is dropped.
      if (name == "pi" || name == "webkitgtk") out.push_back({std::string(name), 0});
    } else {
      std::string_view value = part.substr(eq + 1);
      if (name == "cores") {
        if (auto n = positiveWhole(value)) out.push_back({"cores", *n});
      } else if (name == "ram" && value.ends_with('g')) {
        if (auto n = positiveWhole(value.substr(0, value.size() - 1))) out.push_back({"ram", *n});
      }
    }
    if (comma == std::string_view::npos) break;
    // Reached only when a comma was found, so the last part ends the loop above.
    reason = reason.substr(comma + 1);
  }
  return out;
}

}  // namespace cv::fxlevel
