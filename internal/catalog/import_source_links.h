#pragma once
// Import links of catalogue items: which item each row of an import source
// became (table import_source_links, entity "items"), so that the next run of
// the same source updates that item instead of adding it again. A source id
// is set by the till, never read from a row, and may carry a family before a
// "#" ("<plug-in>#<entry>"): the other instances of that family are its
// siblings. Links are never deleted; a link whose item is gone is pointed at
// another item by a later run.
//
// ImportSourceLinkRepo holds nothing; every operation runs on the querier it
// is given. A missing link is no error.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::catalog {

class ImportSourceLinkRepo {
 public:
  // The linked local id; nothing when the row has no link.
  Result<std::optional<std::string>> LocalID(const Context& ctx, db::Querier& q, std::string_view source,
                                             std::string_view entity, std::string_view external_id) const;
  // The smallest external id of source and entity linked to local_id.
  Result<std::optional<std::string>> ExternalIDFor(const Context& ctx, db::Querier& q, std::string_view source,
                                                   std::string_view entity, std::string_view local_id) const;
  // Writes the link, or moves an existing one (its updated_at with it; the
  // customer import's baseline and erasure marks stay). Inside the caller's
  // transaction, so links commit or roll back with the records they name.
  Status Upsert(const Context& ctx, db::Querier& tx, std::string_view source, std::string_view entity,
                std::string_view external_id, std::string_view local_id) const;
  // Item name -> ids (ascending) of the items that sibling sources (family
  // followed by "#", source itself excluded) or the earlier source linked and
  // source has not; either of family and earlier may be empty.
  Result<std::map<std::string, std::vector<std::string>>> SiblingItemsByName(const Context& ctx, db::Querier& q,
                                                                             std::string_view family,
                                                                             std::string_view source,
                                                                             std::string_view earlier) const;
};

}  // namespace cv::catalog
