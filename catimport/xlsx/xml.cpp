/*
 * Feeds XML to expat and turns its C callbacks into calls on an XMLHandler, with element names cut
 * down to their local part. The user data pointer leads each callback back to its XMLParser. The
 * first error, from the handler or from a document type declaration, is kept in failure_ and stops
 * expat, and Feed then returns it instead of expat's own message about the stop.
 */
#include "catimport/xlsx/xml.h"

#include <climits>
#include <cstring>

#include <fmt/format.h>

namespace cv::xlsx {

const Error ErrDTD("XML document type declarations are not allowed");

namespace {

// Expat puts this between namespace URI and local name. XML 1.0 forbids the character, so no name
// can contain it.
constexpr char kSep = '\x01';

std::string_view localName(const XML_Char* name) {
  std::string_view n(name);
  size_t i = n.rfind(kSep);
  return i == std::string_view::npos ? n : n.substr(i + 1);
}

}  // namespace

std::optional<std::string_view> Attrs::Get(std::string_view name) const {
  // Names and values alternate up to a null name, hence the step of two.
  for (const XML_Char** a = atts_; a[0] != nullptr; a += 2) {
    if (std::string_view(a[0]) == name) return std::string_view(a[1]);
  }
  return std::nullopt;
}

std::optional<std::string_view> Attrs::GetNS(std::string_view local) const {
  for (const XML_Char** a = atts_; a[0] != nullptr; a += 2) {
    std::string_view n(a[0]);
    size_t i = n.rfind(kSep);
    if (i != std::string_view::npos && n.substr(i + 1) == local) return std::string_view(a[1]);
  }
  return std::nullopt;
}

XMLParser::XMLParser(XMLHandler& handler) : parser_(XML_ParserCreateNS(nullptr, kSep)), handler_(handler) {
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, &XMLParser::onStart, &XMLParser::onEnd);
  XML_SetCharacterDataHandler(parser_, &XMLParser::onText);
  XML_SetStartDoctypeDeclHandler(parser_, &XMLParser::onDoctype);
}

XMLParser::~XMLParser() { XML_ParserFree(parser_); }

void XMLParser::stop(Error e) {
  // Expat may still deliver a few callbacks after a stop; the first error must survive them.
  if (!failure_) failure_ = std::move(e);
  XML_StopParser(parser_, XML_FALSE);
}

void XMLParser::onStart(void* self, const XML_Char* name, const XML_Char** atts) {
  auto* p = static_cast<XMLParser*>(self);
  if (auto st = p->handler_.Start(localName(name), Attrs(atts)); !st) p->stop(st.error());
}

void XMLParser::onEnd(void* self, const XML_Char* name) {
  auto* p = static_cast<XMLParser*>(self);
  if (auto st = p->handler_.End(localName(name)); !st) p->stop(st.error());
}

void XMLParser::onText(void* self, const XML_Char* s, int len) {
  static_cast<XMLParser*>(self)->handler_.Text(std::string_view(s, static_cast<size_t>(len)));
}

void XMLParser::onDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<XMLParser*>(self)->stop(ErrDTD);
}

Status XMLParser::Feed(std::string_view piece, bool last) {
  if (failure_) return Fail(*failure_);
  // expat takes lengths as int; hand over very large pieces in slices.
  do {
    // The loop body also runs for an empty piece, so Feed("", true) can end the document. Only the
    // last slice carries the final flag.
    size_t n = std::min<size_t>(piece.size(), INT_MAX / 2);
    bool final_slice = last && n == piece.size();
    if (XML_Parse(parser_, piece.data(), static_cast<int>(n), final_slice ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK) {
      if (failure_) return Fail(*failure_);
      return Fail(Errorf("xml: {} at line {}", XML_ErrorString(XML_GetErrorCode(parser_)),
                         XML_GetCurrentLineNumber(parser_)));
    }
    piece.remove_prefix(n);
  } while (!piece.empty());
  if (failure_) return Fail(*failure_);
  return Ok();
}

Status ParseXML(std::string_view doc, XMLHandler& handler) {
  XMLParser p(handler);
  return p.Feed(doc, true);
}

}  // namespace cv::xlsx
