/*
 * Reads a folder of JSON texts into one map per locale, then lays that map over each set of
 * plug-in texts on its way to the catalogue. The factory does the read once, so a bad file stops
 * the start, and the localizer keeps the result for later hand-overs.
 */
#include "internal/pages/i18n_overlay.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace cv::pages {

Result<config::LocaleTexts> readTestI18nOverlays(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Fail(Error(fmt::format("CV_TEST_I18N_OVERLAY_DIR \"{}\": {}", folder, ec.message())));
  std::vector<fs::path> files;
  for (const auto& entry : it) {
    // An entry whose type cannot be read counts as no folder, so its failure shows at the read
    // below.
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) continue;
    if (entry.path().filename().string().ends_with(".json")) files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting makes the same bad file be named in each run.
  std::sort(files.begin(), files.end());
  config::LocaleTexts out;
  for (const auto& path : files) {
    std::string name = path.filename().string();
    std::ifstream in(path, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    // A failed open is caught here; an empty file passes and fails in the parse.
    if (!in.good() && !in.eof()) {
      return Fail(Error(fmt::format("CV_TEST_I18N_OVERLAY_DIR: read {}: cannot read the file", name)));
    }
    config::Texts texts;
    try {
      auto doc = nlohmann::json::parse(buf.str());
      if (!doc.is_object()) throw nlohmann::json::type_error::create(302, "not an object of texts", &doc);
      for (auto& [k, v] : doc.items()) texts.emplace(k, v.get<std::string>());
    } catch (const nlohmann::json::exception& e) {
      return Fail(Error(fmt::format("CV_TEST_I18N_OVERLAY_DIR: {}: {}", name, e.what())));
    }
    // Drops the five characters of ".json": "de.json" gives "de".
    out[name.substr(0, name.size() - 5)] = std::move(texts);
  }
  return out;
}

void testI18nOverlayLocalizer::SetPluginLocales(const config::PluginLocales& locales) {
  // A copy, so the caller's texts stay as they were; on the same key the overlay beats the
  // plug-in's stale text.
  config::PluginLocales merged{locales.FirstPartyFresh, locales.FirstPartyStale, locales.ThirdParty};
  for (const auto& [locale, texts] : extra_) {
    auto& layer = merged.FirstPartyStale[locale];
    for (const auto& [k, v] : texts) layer.insert_or_assign(k, v);
  }
  if (base_) base_->SetPluginLocales(merged);
}

Result<std::shared_ptr<testI18nOverlayLocalizer>> newTestI18nOverlayLocalizer(std::shared_ptr<config::I18n> base,
                                                                              const std::string& folder) {
  auto extra = readTestI18nOverlays(folder);
  if (!extra) return Fail(extra.error());
  return std::make_shared<testI18nOverlayLocalizer>(std::move(base), std::move(*extra));
}

}  // namespace cv::pages
