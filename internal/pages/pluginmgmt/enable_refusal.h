#pragma once
// Whether an installed plug-in must stay off: a withdrawn release, or a
// rival holding one of the single-owner places (fiscal signing, the layout
// preset, a fiscal capability). Reads the registry only.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/db/querier.h"

namespace cv::pages::pluginmgmt {

struct EnableRefusal {
  int Status = 0;        // 409 for a rule, 500 when a check itself failed
  std::string GuardKey;  // set for a withdrawn release only
  std::string Msg;       // every other refusal, in English
  std::string Error() const { return GuardKey.empty() ? Msg : "the marketplace has withdrawn this plugin version"; }
};

std::optional<EnableRefusal> pluginEnableRefusal(const Context& ctx, db::Querier& q, std::string_view id);

}  // namespace cv::pages::pluginmgmt
