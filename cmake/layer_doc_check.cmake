cmake_minimum_required(VERSION 3.25)
# cmake -DDOC=<docs/architecture.md> -DDECLARED=<build>/cv_layers.txt -P layer_doc_check.cmake
# Fails, naming each package, when the document's list of the packages by
# layer and the layers the cv_package calls declare differ.
include("${CMAKE_CURRENT_LIST_DIR}/layers.cmake")
if(NOT EXISTS "${DECLARED}")
  message(FATAL_ERROR "${DECLARED} is missing: the configure writes it once the layers check passes")
endif()
cv_compare_layer_doc(diff "${DOC}" "${DECLARED}")
if(diff)
  message(FATAL_ERROR "the layers of docs/architecture.md and of the packages differ:\n${diff}")
endif()
