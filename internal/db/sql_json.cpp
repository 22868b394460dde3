/*
 * Builds an EXISTS condition over the text members of a JSON column.
 */
#include "internal/db/sql_json.h"

#include <fmt/format.h>

namespace cv::db {

std::string JSONTextMemberExists(std::string_view table, std::string_view column, std::string_view key,
                                 std::string_view match) {
  // The CASE turns NULL or malformed JSON into {}, on which json_tree would otherwise fail or find
  // nothing.
  return fmt::format(
      "EXISTS (SELECT 1 FROM {0} h, json_tree(CASE WHEN json_valid(h.{1}) THEN h.{1} ELSE '{{}}' END) t "
      "WHERE t.type = 'text' AND t.key = '{2}' AND t.atom {3})",
      table, column, key, match);
}

}  // namespace cv::db
