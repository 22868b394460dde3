#pragma once
// The page the shell shows when the till server it started ended before it
// answered: what happened, what to do, where the logs are and why, in the
// user's language (English when the shell has no catalogue for it), right to
// left for Arabic and Persian.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace cv::desktop {

// The message catalogues by file name ("en.json"): the program's own, or a
// stand-in in tests. Answers nothing for a file that is not there.
using Catalogues = std::function<std::optional<std::string>(std::string_view file)>;
Catalogues embeddedCatalogues();

// The language part of a locale ("tr_TR.UTF-8" → "tr"); empty for blanks, "C"
// and "POSIX".
std::string primarySubtag(std::string_view locale);
// The first of "LC_ALL", "LC_MESSAGES" and "LANG" that names a language, else
// the platform's preferred language, else "en".
std::string shellLang(const std::function<std::string(std::string_view)>& env, std::string_view platform_lang);
// The user's preferred interface language: the first entry of "LANGUAGE".
std::string platformPreferredLang();
// The code itself when it is "en" or 1 to 8 letters a-z with a catalogue; else "en".
std::string availableShellLang(const Catalogues& catalogues, std::string_view code);

// A flat JSON object of texts; empty for a file that is missing or anything else.
std::map<std::string, std::string, std::less<>> readLocaleJSON(const Catalogues& catalogues, std::string_view file);
// The language's text, else the English one, else the key itself.
using Translator = std::function<std::string(std::string_view key)>;
Translator loadShellTranslator(const Catalogues& catalogues, std::string_view code);

// The whole page; every field is escaped for where it lands.
std::string startupFailurePage(const Translator& t, std::string_view lang, std::string_view log_folder,
                               std::string_view reason);

}  // namespace cv::desktop
