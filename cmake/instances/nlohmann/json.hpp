// nlohmann/json.hpp for files built without optimisation (test programs, the
// sanitizer build): the library itself, then the explicit instantiations that
// every such file would otherwise generate again, declared here and compiled
// once in instances.cpp. Optimised files do not see this header and keep
// their own copies, which the compiler can inline.
#pragma once
#include_next <nlohmann/json.hpp>

#include <string>

#define CV_JSON_INSTANCES(ext)                                                                         \
  NLOHMANN_JSON_NAMESPACE_BEGIN                                                                      \
  ext template class basic_json<>;                                                                   \
  ext template class basic_json<ordered_map>;                                                        \
  namespace detail {                                                                                 \
  ext template class iterator_input_adapter<const char*>;                                            \
  ext template class iterator_input_adapter<std::string::const_iterator>;                            \
  ext template class lexer<json, iterator_input_adapter<const char*>>;                               \
  ext template class lexer<json, iterator_input_adapter<std::string::const_iterator>>;               \
  ext template class parser<json, iterator_input_adapter<const char*>>;                              \
  ext template class parser<json, iterator_input_adapter<std::string::const_iterator>>;              \
  ext template class lexer<ordered_json, iterator_input_adapter<const char*>>;                       \
  ext template class lexer<ordered_json, iterator_input_adapter<std::string::const_iterator>>;       \
  ext template class parser<ordered_json, iterator_input_adapter<const char*>>;                      \
  ext template class parser<ordered_json, iterator_input_adapter<std::string::const_iterator>>;      \
  ext template class json_sax_dom_parser<json>;                                                      \
  ext template class json_sax_dom_callback_parser<json>;                                             \
  ext template class json_sax_dom_parser<ordered_json>;                                              \
  ext template class json_sax_dom_callback_parser<ordered_json>;                                     \
  ext template class serializer<json>;                                                               \
  ext template class serializer<ordered_json>;                                                       \
  }                                                                                                  \
  NLOHMANN_JSON_NAMESPACE_END

#ifndef CV_JSON_INSTANCES_DEFINE
CV_JSON_INSTANCES(extern)
#endif
