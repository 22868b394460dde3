#pragma once
// The escaping functions that actions' values pass through, one per context,
// and the escapers that templates may call by name (html, js, urlquery).
// Internal.

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "platform/template/tree.h"

namespace cv::tmpl::internal {

// What a filter writes in place of a value that is unsafe where it lands.
inline constexpr std::string_view kFilterFailsafe = "ZgotmplZ";

// Buffers for the steps of a chain, kept by the caller between calls.
struct EscapeScratch {
  std::string a, b;
};

// Runs the chain over v and appends the result to out. The first escaper sees
// the value with its content type; later ones see the previous one's text.
void RunEscapers(std::span<const Esc> chain, const Value& v, std::string& out, EscapeScratch& scratch);

// The bytes that every escaper of a chain writes as they are when they come
// as plain text: a plain string of nothing else leaves the chain as it came,
// and so does an integer's text. Only chains whose escapers work byte by byte
// (markup, attributes, URLs) have one.
struct Passing {
  std::array<bool, 256> keep{};
};
// The chain's set, or null. One copy per distinct chain, kept for the
// process; safe from any thread.
const Passing* PassingOf(std::span<const Esc> chain);

// RunEscapers for an action whose chain's set is passing (or null): values
// the chain would leave as they are are written without running it.
void RunEscapers(std::span<const Esc> chain, const Passing* passing, const Value& v, std::string& out,
                 EscapeScratch& scratch);

// The dialect's own escaping functions.
void HTMLEscapeText(std::string_view s, std::string& out);  // & < > ' " and NUL
void JSEscapeText(std::string_view s, std::string& out);    // for inside JavaScript strings
void URLQueryEscapeText(std::string_view s, std::string& out);  // form-encoded, space as "+"

// A value as a JavaScript (and JSON) expression.
void AppendJSValue(std::string& out, const Value& v);

}  // namespace cv::tmpl::internal
