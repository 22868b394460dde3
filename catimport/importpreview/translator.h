#pragma once
// The message-key translation of one request, as the import's texts use it:
// the text of a key in the request's locale, and the filling of its printf
// placeholders by the checked formatter. A translation or shop override that
// does not fit its arguments is logged and the English text is used, so a
// broken text never reaches a page. Cheap to copy; safe from any thread when
// its look-ups are.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/msgfmt/value.h"

namespace cv::importpreview {

class Translator {
 public:
  using Lookup = std::function<std::string(std::string_view key)>;

  // t gives a key's text in the request's locale, english its English text;
  // both answer the key itself for a key they lack.
  Translator(Lookup t, Lookup english) : t_(std::move(t)), english_(std::move(english)) {}

  std::string T(std::string_view key) const { return t_(key); }
  // T's text with args filled in; the English text when it does not fit
  // them; the key when neither does.
  std::string Tf(std::string_view key, std::initializer_list<msgfmt::Value> args) const;

 private:
  Lookup t_, english_;
};

// The translator of a locale over the process's message catalogue.
Translator RequestTranslator(std::string_view locale);

}  // namespace cv::importpreview
