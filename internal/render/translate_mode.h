#pragma once
// Translate-mode markers: while a manager has translate mode on, every text
// that the template functions "T" and "TM" return carries its message key in
// invisible Unicode tag characters, which survive inside attributes and texts
// that scripts move around; the page script turns them into attributes.
// Whether translate mode is on for a request is the page layer's rule
// (page_rules.h). Reads take no lock.

#include <functional>
#include <string>
#include <string_view>

#include "platform/template/value.h"

namespace cv::http {
class Request;
}

namespace cv::render {

// PageRules::TranslateMode; false without page rules or a request.
bool TranslateModeOn(const http::Request* r);

// The text followed by U+E0001, one tag character per key byte (U+E0000 plus
// the byte) and U+E007F. A key that is empty or holds a byte outside 0x20..0x7E
// leaves the text unchanged.
std::string MarkKey(std::string_view key, std::string_view text);

// Sets "translatemode" for the request and, when translate mode is on, wraps
// "T" and "TM" to mark their texts and "shellsig" so that pages in translate
// mode form a shell of their own.
tmpl::FuncMap withTranslateMode(tmpl::FuncMap funcs, const http::Request* r);
// The entries withTranslateMode writes for the request over the table of
// over written on below, added to over: so that a render may keep below
// shared and carry only its own entries.
tmpl::FuncMap translateModeOver(tmpl::FuncMap over, const tmpl::FuncMap& below, const http::Request* r);
// below with every entry of over written over it.
tmpl::FuncMap writtenOver(tmpl::FuncMap below, tmpl::FuncMap over);

}  // namespace cv::render
