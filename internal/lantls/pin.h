#pragma once
// Pins: the SHA-256 of a key's SubjectPublicKeyInfo in 64 lower-case hex
// digits. A pin names a key, not a certificate.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::lantls {

// The pin of a certificate (DER); an error when it does not parse.
Result<std::string> PinOf(std::string_view cert_der);

}  // namespace cv::lantls
