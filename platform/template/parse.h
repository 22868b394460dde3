#pragma once
// Turns one template file into parse trees. Internal to the package.

#include <string>
#include <vector>

#include "platform/template/tree.h"

namespace cv::tmpl::internal {

// What the parser needs of the set it parses into.
struct ParseEnv {
  Arena* arena;
  const FuncMap* funcs;                 // every function a template names must be here or built in
  std::vector<std::string>* func_names; // slot -> function name, grown as names are met
};

// The file's own template (named after the source) first, then each template
// it defines, in order. Errors read "template: base.html:3: message".
Result<std::vector<Tree*>> ParseFile(const Source& source, const ParseEnv& env);

// The names of the templates a text defines ({{define}}, {{block}} and its
// own, own_name) and of those it calls ({{template}}, {{block}}), read from
// its tokens without parsing it; false when it does not lex.
bool TemplateNamesOf(std::string_view text, std::string_view own_name, std::vector<std::string>* defines,
                     std::vector<std::string>* calls);

// The dialect's quoted-string rules: "\n", "\x41", "\u00e9", ... ; false when malformed.
bool Unquote(std::string_view quoted, std::string* out);

}  // namespace cv::tmpl::internal
