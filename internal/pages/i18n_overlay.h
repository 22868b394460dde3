#pragma once
// Extra texts for the till to show that no built-in catalogue or plug-in
// holds (whole locales too), read at start from the folder that
// "CV_TEST_I18N_OVERLAY_DIR" names: one "<locale>.json" object of texts per
// locale. They join the plug-in texts that the plug-in manager hands over, as
// stale first-party texts: they pass the same placeholder check and never
// replace a built-in text.

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/config/i18n.h"

namespace cv::pages {

// Locale -> key -> text from every ".json" file of the folder (folders and
// other files are skipped); the first file that cannot be read or decoded
// fails the whole read.
Result<config::LocaleTexts> readTestI18nOverlays(const std::string& folder);

// Stands between the plug-in manager and the catalogue, adding the overlay to
// every hand-over of plug-in texts.
class testI18nOverlayLocalizer {
 public:
  testI18nOverlayLocalizer(std::shared_ptr<config::I18n> base, config::LocaleTexts extra)
      : base_(std::move(base)), extra_(std::move(extra)) {}
  void SetPluginLocales(const config::PluginLocales& locales);

 private:
  std::shared_ptr<config::I18n> base_;
  config::LocaleTexts extra_;
};

Result<std::shared_ptr<testI18nOverlayLocalizer>> newTestI18nOverlayLocalizer(std::shared_ptr<config::I18n> base,
                                                                              const std::string& folder);

}  // namespace cv::pages
