#pragma once
// The XML parts of a workbook, read as a stream of events through expat with
// namespaces resolved, so that "x:row" and "row" are one element. A document
// type declaration is refused outright: workbooks never carry one, and without
// it no entity can expand and nothing outside the file is ever read. Used
// only by this package.

#include <expat.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::xlsx {

// "XML document type declarations are not allowed"
extern const Error ErrDTD;

// The attributes of one start tag, as expat hands them over.
class Attrs {
 public:
  explicit Attrs(const XML_Char** atts) : atts_(atts) {}
  // The attribute without a namespace of this name ("r", "t").
  std::optional<std::string_view> Get(std::string_view name) const;
  // The attribute of this local name in any namespace ("id" of r:id).
  std::optional<std::string_view> GetNS(std::string_view local) const;

 private:
  const XML_Char** atts_;
};

// Receives the events of one document. Element names are local names.
class XMLHandler {
 public:
  virtual ~XMLHandler() = default;
  virtual Status Start(std::string_view name, const Attrs& attrs) = 0;
  virtual Status End(std::string_view name) = 0;
  // Character data, in as many pieces as the parser likes.
  virtual void Text(std::string_view text) = 0;
};

class XMLParser {
 public:
  explicit XMLParser(XMLHandler& handler);
  ~XMLParser();
  XMLParser(const XMLParser&) = delete;
  XMLParser& operator=(const XMLParser&) = delete;

  // The next piece of the document; last on the final one. Errors read
  // "xml: <why> at line <n>", or are the handler's own.
  Status Feed(std::string_view piece, bool last);

 private:
  static void onStart(void* self, const XML_Char* name, const XML_Char** atts);
  static void onEnd(void* self, const XML_Char* name);
  static void onText(void* self, const XML_Char* s, int len);
  static void onDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int);
  void stop(Error e);

  XML_Parser parser_;
  XMLHandler& handler_;
  std::optional<Error> failure_;
};

// Parses a whole document held in memory.
Status ParseXML(std::string_view doc, XMLHandler& handler);

}  // namespace cv::xlsx
