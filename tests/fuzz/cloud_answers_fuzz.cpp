// The cloud's answers to the enrolment: any refusal body, read for its error
// code, its usable-from time and its key-proof challenge. A challenge taken
// is 1 to 128 bytes on one line; a kept body is at most 512 bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/enrol/enrol_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto c = cv::enroll::challengeOf(body)) {
    if (c->empty() || c->size() > 128 || c->find_first_of("\r\n") != std::string::npos) __builtin_trap();
  }
  for (int status : {409, 429, 403}) {
    cv::Error err = cv::enroll::newCloudHTTPError("", status, body);
    const auto* h = cv::As<cv::enroll::RegisterHTTPError>(err);
    if (!h || h->Body.size() > 512) __builtin_trap();
    // Only a crash or a sanitizer report counts, not the answer.
    (void)cv::enroll::IsDeviceLive(err);
    (void)cv::enroll::IsStoreNotReusable(err);
  }
  return 0;
}
