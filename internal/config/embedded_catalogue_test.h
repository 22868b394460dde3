#pragma once
// Test support: the program's own message catalogues, read and parsed once
// per test program; every call gets a catalogue of its own (its shop and
// plug-in layers empty) that shares the parsed texts. Parsing every locale
// for every case was most of what many fixtures spent.

#include <memory>

#include "internal/base/error.h"
#include "internal/config/i18n.h"

namespace cv::config::testing {

inline Result<std::shared_ptr<I18n>> EmbeddedCatalogue() {
  static const Result<std::shared_ptr<I18n>> parsed = NewI18nFS(*EmbeddedFS("locales"), "en");
  if (!parsed) return Fail(parsed.error());
  return (*parsed)->WithBaseTexts();
}

}  // namespace cv::config::testing
