/*
 * Turns a line's chosen modifiers into one comparable text, worked out afresh by BasketLine or
 * once by ModifierSignatureCache.
 */
#include "internal/pos/basket_line.h"

#include <algorithm>

namespace cv::pos {

namespace {

std::string signatureOf(const std::vector<SelectedModifier>& mods) {
  if (mods.empty()) return {};
  std::vector<std::string_view> ids;
  ids.reserve(mods.size());
  for (const auto& m : mods) ids.push_back(m.OptionID);
  // Picking b then a gives "a,b", the same as a then b.
  std::sort(ids.begin(), ids.end());
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += ids[i];
  }
  return out;
}

}  // namespace

const std::string& ModifierSignatureCache::Get(const std::vector<SelectedModifier>& mods) {
  // A flag, since an empty signature is a valid cached result; mods goes unread until Clear.
  if (!set_) {
    sig_ = signatureOf(mods);
    set_ = true;
  }
  return sig_;
}

std::string BasketLine::ModifierSignature() const { return signatureOf(Modifiers); }

}  // namespace cv::pos
