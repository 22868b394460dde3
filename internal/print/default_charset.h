#pragma once
// The character set a printer gets by default for the shop's currency and
// language: the single-byte code page its receipts' language needs, where the
// shop's money is euros or pounds; "utf8" otherwise.

#include <string>
#include <string_view>

namespace cv::print {

// "cp858", "win1250" (euro shops only), "win1257", "win1253", "win1254" or "utf8".
std::string DefaultCharset(std::string_view currency, std::string_view locale);

// The lower-case language part of a locale tag ("pt-BR" and "pt_BR" give "pt").
std::string primaryLanguageSubtag(std::string_view locale);

}  // namespace cv::print
