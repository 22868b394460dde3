#include "internal/settings/replica.h"

#include "internal/base/text.h"
#include "internal/settings/agent_settings.h"

namespace cv::settings {

const Error ErrNotReplica("this till is not a replica (no sync.primary_url)");

Status requireReplica(const Context& ctx, db::Querier& q) {
  auto url = AgentSettingRaw(ctx, q, "sync.primary_url");
  if (!url) return Fail(Wrap(url.error(), "read sync.primary_url"));
  if (!TrimUnicodeSpace(url->value_or("")).empty()) return Ok();
  return Fail(ErrNotReplica);
}

}  // namespace cv::settings
