#include "internal/base/oserror.h"

#include <cstring>
#include <string>

namespace cv {

Error OSError(std::string_view op, std::string_view path, int err) {
  std::string desc = std::strerror(err);
  // The C library capitalises its descriptions; inside a message they read lower-case.
  if (!desc.empty() && desc[0] >= 'A' && desc[0] <= 'Z' && !(desc.size() > 1 && desc[1] >= 'A' && desc[1] <= 'Z')) {
    desc[0] = static_cast<char>(desc[0] - 'A' + 'a');
  }
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += desc;
  return Error(std::move(msg)).WithDetail(Errno{err});
}

int ErrnoOf(const Error& e) {
  const Errno* n = As<Errno>(e);
  return n ? n->value : 0;
}

}  // namespace cv
