#pragma once
// Inside this package only: the LAN TLS key rotation's state record
// ("rotation.json" in the TLS folder) and the pass that runs while the
// identity loads. Brings the OpenSSL headers.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/lantls/openssl_util.h"

namespace cv::lantls {

struct rotationState {
  Time KeyCreatedAt{};
  std::string NextPin;
  Time NextCreatedAt{};
  std::vector<std::string> Confirmed;
  bool Ready = false;
  Time SwitchedAt{};
  std::string HostID;
  void clearNext() {
    NextPin.clear();
    NextCreatedAt = {};
    Confirmed.clear();
    Ready = false;
  }
  bool operator==(const rotationState&) const = default;
};

std::string encodeState(const rotationState& st);
rotationState loadState(const std::string& dir);
Status saveState(const std::string& dir, const rotationState& st);

struct rotation {
  std::string dir;
  Time now;
  rotationState st;
  std::string host_tag;

  struct Outcome {
    PkeyPtr serve;
    PkeyPtr next;  // none when no next key is pending
  };
  // Never fails: every failure is logged and the safest choice is taken.
  Outcome run(PkeyPtr loaded, bool key_was_missing, Time key_mtime);

  // Creates "next-key.pem" and records it in st; false when it could not.
  bool createNext(std::string_view reason, PkeyPtr* out);
};

// The file's modification time; zero when it cannot be read.
Time modTime(const std::string& path);

}  // namespace cv::lantls
