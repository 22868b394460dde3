/*
 * Compares the trimmed views first, so CheckCatalogName runs only for a name that differs or has
 * no stored counterpart.
 */
#include "internal/catalog/received_name.h"

#include "catimport/catalogrules/catalogrules.h"
#include "internal/base/text.h"

namespace cv::catalog {

Result<std::string> checkReceivedName(std::optional<std::string_view> stored, std::string_view received) {
  std::string_view name = TrimUnicodeSpace(received);
  if (stored && TrimUnicodeSpace(*stored) == name) return std::string(name);
  return catalogrules::CheckCatalogName(name);
}

}  // namespace cv::catalog
