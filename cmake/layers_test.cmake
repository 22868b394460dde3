cmake_minimum_required(VERSION 3.25)
# cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch folder> -P layers_test.cmake
#
# The layers check of cmake/layers.cmake on small made-up trees: each case
# configures a tree of a few packages through the real cv_package and says
# whether the configure must pass, and what its output must name. Then the
# comparison of a document's list of packages by layer with the declared one.
include("${SOURCE_DIR}/cmake/layers.cmake")

set(failures "")
macro(fail_case name why)
  string(APPEND failures "  ${name}: ${why}\n")
endmacro()

# Every text of <needles> (a ;-list) must stand in <text>, the case's <what>.
macro(expect_says name what text needles)
  foreach(needle IN LISTS needles)
    string(FIND "${text}" "${needle}" at)
    if(at EQUAL -1)
      fail_case(${name} "the ${what} does not say \"${needle}\":\n${text}")
    endif()
  endforeach()
endmacro()

# A package is "<folder>|<name>|<layer>|<deps, comma-separated>|<extra CMake>"
# and optionally files of the folder, each "|<file>=<its text>" (a path below
# the folder; an include for the check of includes); folders are added in
# sorted order, so a package may name one added later. A folder whose name ends in "_src" gets a source
# file "<folder>.cpp": a package there is a static library, whose
# dependencies sit in LINK_LIBRARIES, the others being interface libraries.
# A name of "-" makes a folder that holds no package, only its extra CMake.
function(configure_case name out_rc out_log)
  set(tree "${WORK_DIR}/${name}")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}")
  set(top "cmake_minimum_required(VERSION 3.25)\nproject(layers_${name} LANGUAGES CXX)\n")
  string(APPEND top "list(APPEND CMAKE_MODULE_PATH \"${SOURCE_DIR}/cmake\")\ninclude(cv)\n")
  set(folders "")
  foreach(pkg IN LISTS ARGN)
    string(REPLACE "|" ";" parts "${pkg}")
    list(GET parts 0 folder)
    list(GET parts 1 pkg_name)
    list(GET parts 2 layer)
    list(GET parts 3 deps)
    list(GET parts 4 extra)
    string(REPLACE "," " " deps "${deps}")
    set(call "")
    if(NOT pkg_name STREQUAL "-")
      set(call "cv_package(NAME ${pkg_name}")
      if(NOT layer STREQUAL "-")
        string(APPEND call " LAYER ${layer}")
      endif()
      if(deps)
        string(APPEND call " DEPS ${deps}")
      endif()
      string(APPEND call ")")
    endif()
    file(WRITE "${tree}/${folder}/CMakeLists.txt" "${call}\n${extra}\n")
    if(folder MATCHES "_src$")
      string(MAKE_C_IDENTIFIER "${folder}" fn)
      file(WRITE "${tree}/${folder}/${folder}.cpp" "int ${fn}_answer() { return 42; }\n")
    endif()
    list(LENGTH parts fields)
    if(fields GREATER 5)
      math(EXPR last "${fields} - 1")
      foreach(i RANGE 5 ${last})
        list(GET parts ${i} file)
        string(FIND "${file}" "=" eq)
        string(SUBSTRING "${file}" 0 ${eq} file_name)
        math(EXPR eq "${eq} + 1")
        string(SUBSTRING "${file}" ${eq} -1 file_text)
        file(WRITE "${tree}/${folder}/${file_name}" "${file_text}\n")
      endforeach()
    endif()
    list(APPEND folders "${folder}")
  endforeach()
  list(SORT folders)
  foreach(folder IN LISTS folders)
    string(APPEND top "add_subdirectory(${folder})\n")
  endforeach()
  file(WRITE "${tree}/CMakeLists.txt" "${top}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${tree}" -B "${tree}/build" -DCV_BUILD_TESTS=OFF
                  RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
  set(${out_rc} ${rc} PARENT_SCOPE)
  set(${out_log} "${log}" PARENT_SCOPE)
endfunction()

# expect_configure(<case> PASS|FAIL <texts the output must hold (;-list)> <packages>...)
function(expect_configure name outcome needles)
  configure_case(${name} rc log ${ARGN})
  if(outcome STREQUAL "PASS" AND NOT rc EQUAL 0)
    fail_case(${name} "the configure failed:\n${log}")
  elseif(outcome STREQUAL "FAIL" AND rc EQUAL 0)
    fail_case(${name} "the configure passed")
  endif()
  expect_says(${name} output "${log}" "${needles}")
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# expect_build(<case> PASS|FAIL <texts the output must hold (;-list)> <packages>...):
# the tree configures, and its build passes or fails as said.
function(expect_build name outcome needles)
  configure_case(${name} rc log ${ARGN})
  if(NOT rc EQUAL 0)
    fail_case(${name} "the configure failed:\n${log}")
  else()
    execute_process(COMMAND "${CMAKE_COMMAND}" --build "${WORK_DIR}/${name}/build"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
    if(outcome STREQUAL "PASS" AND NOT rc EQUAL 0)
      fail_case(${name} "the build failed:\n${log}")
    elseif(outcome STREQUAL "FAIL" AND rc EQUAL 0)
      fail_case(${name} "the build passed")
    endif()
  endif()
  expect_says(${name} output "${log}" "${needles}")
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# A store depends on an engine that is declared after it.
expect_configure(upward FAIL "cv_stock (store) depends on cv_reports (engine), a higher layer"
  "a_src|stock|store|cv_reports|"
  "b|reports|engine||")
# One screen family uses a piece of another.
expect_configure(family_to_family FAIL "cv_pages_import (screen-family) depends on cv_pages_catalog, another screen family"
  "a|pages_import|screen-family|cv_pages_catalog|"
  "b|pages_catalog|screen-family||")
# An upward link added after the cv_package call is as much a dependency.
expect_configure(linked_later FAIL "cv_clock (foundation) depends on cv_db (store), a higher layer"
  "a_src|clock|foundation||target_link_libraries(cv_clock PUBLIC cv_db)"
  "b|db|store||")
# Every offence is named, not just the first.
expect_configure(every_offence FAIL "cv_http (platform) depends on cv_pages (page-shell);cv_sales (store) depends on cv_pos (engine)"
  "a|http|platform|cv_pages|"
  "b|sales|store|cv_pos|"
  "c|pos|engine||"
  "d|pages|page-shell||")
# Through a helper that builds nothing and belongs to no layer, or one that
# is no target of ours at all: the link graph is read through them.
expect_configure(through_a_helper FAIL "cv_stock (store) depends on cv_reports (engine) through cv_helper, a higher layer"
  "a_src|stock|store|cv_helper|"
  "b|reports|engine||"
  "h|-|-||add_library(cv_helper INTERFACE)\ntarget_link_libraries(cv_helper INTERFACE cv_reports)")
expect_configure(through_an_imported_library FAIL "cv_clock (foundation) depends on cv_pos (engine) through Shop::Wrapper, Shop::Inner, a higher layer"
  "a_src|clock|foundation|Shop::Wrapper|"
  "b|pos|engine||"
  "h|-|-||add_library(Shop::Inner INTERFACE IMPORTED GLOBAL)\nset_property(TARGET Shop::Inner PROPERTY INTERFACE_LINK_LIBRARIES cv_pos)\nadd_library(Shop::Wrapper INTERFACE IMPORTED GLOBAL)\nset_property(TARGET Shop::Wrapper PROPERTY INTERFACE_LINK_LIBRARIES Shop::Inner)")
# Inside a generator expression, whatever its condition: a dependency in any
# configuration counts.
expect_configure(generator_expressions FAIL "cv_stock (store) depends on cv_reports (engine), a higher layer;cv_sales (store) depends on cv_pos (engine), a higher layer;cv_pages_a (screen-family) depends on cv_pages_b, another screen family"
  "a_src|stock|store|$<BUILD_INTERFACE:cv_reports>|"
  "b|reports|engine||"
  "c_src|sales|store||target_link_libraries(cv_sales PRIVATE $<$<CONFIG:Debug>:cv_pos>)"
  "d|pos|engine||"
  "e|pages_a|screen-family|$<$<BOOL:1>:cv_pages_b>|"
  "f|pages_b|screen-family||")
# A helper made in a package's folder is the package's, with its layer.
expect_configure(helper_in_a_package FAIL "cv_clock_extra (foundation, of cv_clock) depends on cv_db (store), a higher layer"
  "a_src|clock|foundation||add_library(cv_clock_extra INTERFACE)\ntarget_link_libraries(cv_clock_extra INTERFACE cv_db)"
  "b|db|store||")
# A library built outside every package names its layer; test code is free
# of the layers, but no package's library links it.
expect_configure(outside_the_packages FAIL "cv_loose (h_src/) belongs to no layer;cv_pos (engine) links cv_fake, which is test code"
  "a|pos|engine|cv_fake|"
  "h_src|-|-||add_library(cv_loose STATIC h_src.cpp)"
  "t_src|-|-||add_library(cv_fake STATIC t_src.cpp)\ncv_test_code(cv_fake)")
# An imported target that only its own folder sees cannot be looked through
# from where the check runs: linking one is refused, so an upward link cannot
# hide behind it.
expect_configure(through_a_local_imported_library FAIL "cv_clock (foundation) links Shop::Local, an imported target only its folder sees"
  "a_src|clock|foundation|Shop::Local|add_library(Shop::Local INTERFACE IMPORTED)\nset_property(TARGET Shop::Local PROPERTY INTERFACE_LINK_LIBRARIES cv_pos)"
  "b|pos|engine||")
# A package of test support is test code for every other package's library,
# whatever layer it names.
expect_configure(store_links_test_support FAIL "cv_sales (store) links cv_dbtest, which is test code"
  "a_src|sales|store|cv_dbtest|"
  "b|dbtest|store TEST_SUPPORT||")
expect_configure(no_layer FAIL "package cv_orphan declares no layer"
  "a|orphan|-||")
expect_configure(unknown_layer FAIL "package cv_widget declares the layer \"widgets\""
  "a|widget|widgets||")
# Down the layers, within one (engines, page engines), from the start to the
# families and to targets that are not packages: all allowed.
expect_configure(allowed PASS ""
  "a_src|app|app|cv_pages_start|"
  "b|pages_start|start|cv_pages_salescreen,cv_pages_tender|"
  "c|pages_salescreen|screen-family|cv_pages_checkout,cv_helper|add_library(cv_helper INTERFACE)\ntarget_link_libraries(cv_helper INTERFACE cv_pages_salescreen cv_pages)"
  "d|pages_tender|screen-family|cv_pages_checkout|"
  "e|pages_checkout|page-engine|cv_pages_papers,cv_pages|"
  "f|pages_papers|page-engine|cv_pages|"
  "g|pages|page-shell|cv_pos|"
  "h_src|pos|engine|cv_fleet,cv_sales|"
  "i|fleet|engine|cv_sales,cv_http|"
  "j|sales|store|cv_http,cv_base|"
  "k|http|platform|cv_base|"
  "l|base|foundation||"
  "m_src|-|-||add_executable(till m_src.cpp)\ntarget_link_libraries(till PRIVATE cv_app)\ncv_target_layer(till app)"
  "n_src|-|-||add_executable(cv_scene_test n_src.cpp)\ntarget_link_libraries(cv_scene_test PRIVATE cv_base cv_pages_start cv_app)\ncv_test_code(cv_scene_test)")
if(EXISTS "${WORK_DIR}/allowed/build/cv_layers.txt")
  file(STRINGS "${WORK_DIR}/allowed/build/cv_layers.txt" listed)
  foreach(entry "app app" "start pages_start" "screen-family pages_salescreen" "engine pos" "foundation base")
    if(NOT entry IN_LIST listed)
      fail_case(allowed "cv_layers.txt lacks \"${entry}\": ${listed}")
    endif()
  endforeach()
else()
  fail_case(allowed "the configure wrote no cv_layers.txt")
endif()

# Includes are held to the same layers as links, as the compiler reads them:
# a header-only package's headers through the preprocessor, a library's files
# through the dependency files of its compiles.
set(reports "b|reports|engine|||reports.h=#pragma once")
expect_build(include_upward FAIL "a/stock.h: cv_stock (store) includes b/reports.h of cv_reports (engine), a higher layer"
  "a|stock|store|||stock.h=#include \"b/reports.h\""
  "${reports}")
expect_build(include_upward_in_a_source FAIL "a_src/more.cpp: cv_stock (store) includes b/c/reports.h of cv_reports (engine), a higher layer"
  "a_src|stock|store|||more.cpp=#include \"b/c/reports.h\""
  "b|reports|engine|||c/reports.h=#pragma once")
expect_build(include_of_another_family FAIL "a/import.h: cv_pages_import (screen-family) includes b/catalog.h of cv_pages_catalog, another screen family"
  "a|pages_import|screen-family|||import.h=#include \"b/catalog.h\""
  "b|pages_catalog|screen-family|||catalog.h=#pragma once")
expect_build(include_of_test_support FAIL "a/sales.h: cv_sales (store) includes b/fresh_db.h of cv_dbtest, which is test code"
  "a|sales|store|||sales.h=#include \"b/fresh_db.h\""
  "b|dbtest|store TEST_SUPPORT|||fresh_db.h=#pragma once")
expect_build(include_of_a_test_header FAIL "b/stock.h: cv_stock (store) includes a/sales_testing.h of cv_sales, a test's header"
  "a|sales|store|||sales_testing.h=#pragma once"
  "b|stock|store|||stock.h=#include \"a/sales_testing.h\"")
# Through a header of a lower package that brings in a higher one: named
# with the way it came.
expect_build(include_through_a_lower_package FAIL "a_src/more.cpp: cv_pos (engine) includes d/pages.h of cv_pages (page-shell), a higher layer (through c/sales.h)"
  "a_src|pos|engine|||more.cpp=#include \"c/sales.h\""
  "c|sales|store|||sales.h=#include \"d/pages.h\""
  "d|pages|page-shell|||pages.h=#pragma once")
# A header the preprocessor cannot read could name any header.
expect_build(include_through_an_unknown_macro FAIL "a/stock.h: cv_stock (store): the preprocessor cannot read its includes"
  "a|stock|store|||stock.h=#include CV_SOMEWHERE"
  "${reports}")
# However the include is written, the header the compiler finds is the one
# judged: each of these brings b/reports.h into a library of the store layer.
string(ASCII 12 form_feed)
set(forms
  "angle_brackets|a_src/more.cpp|more.cpp=#include <b/reports.h>"
  "relative|a_src/more.cpp|more.cpp=#include \"../b/reports.h\""
  "through_a_macro|a_src/more.cpp|more.cpp=#define CV_REPORTS_H \"b/reports.h\"\n#include CV_REPORTS_H"
  "a_macro_defined_again_later|a_src/more.cpp|more.cpp=#define CV_H \"b/reports.h\"\n#include CV_H\n#undef CV_H\n#define CV_H \"a_src/more.h\"|more.h=#pragma once"
  "a_macro_with_an_underscore|a_src/more.cpp|more.cpp=#define _CV_REPORTS \"b/reports.h\"\n#include _CV_REPORTS"
  "include_next|a_src/more.cpp|more.cpp=#include_next \"b/reports.h\""
  "import|a_src/more.cpp|more.cpp=#import \"b/reports.h\""
  "a_digraph|a_src/more.cpp|more.cpp=%:include \"b/reports.h\""
  "a_comment_in_the_directive|a_src/more.cpp|more.cpp=#/* the report's */include \"b/reports.h\""
  "a_spliced_line|a_src/more.cpp|more.cpp=#inc\\\nlude \"b/reports.h\""
  "a_form_feed|a_src/more.cpp|more.cpp=#${form_feed}include \"b/reports.h\""
  "the_packages_own_test_seam|a_src/seam_testing.h|more.cpp=#include \"a_src/seam_testing.h\"|seam_testing.h=#include \"b/reports.h\""
  "a_header_in_a_subfolder|a_src/sub/deep.h|more.cpp=#include \"a_src/sub/deep.h\"|sub/deep.h=#include \"b/reports.h\""
  "a_header_of_another_ending|a_src/table.inc|more.cpp=#include \"a_src/table.inc\"|table.inc=#include \"b/reports.h\"")
foreach(form IN LISTS forms)
  string(REPLACE "|" ";" parts "${form}")
  list(POP_FRONT parts name by)
  list(JOIN parts "|" files)
  expect_build(include_${name} FAIL "${by}: cv_stock (store) includes b/reports.h of cv_reports (engine), a higher layer"
    "a_src|stock|store|||${files}"
    "${reports}")
endforeach()
# Down the layers, within a layer, a package's own test seams in its own
# files, and tests of anything: all allowed, however the include is written.
# (A package's seams stay out of the headers other packages include: a
# header that brought them along would bring another package's test header
# into those.)
expect_build(includes_allowed PASS ""
  "a|pos|engine|||pos.h=#include \"b_src/sales.h\"\n#include <c/stock.h>\n#include \"../b_src/sales.h\"\n#define CV_DB_H <d/db.h>\n#include CV_DB_H"
  "b_src|sales|store|||sales.h=#pragma once|seams_testing.h=#pragma once|more.cpp=#include \"b_src/sales.h\"\n#include \"b_src/seams_testing.h\"\n#include \"seams_testing.h\""
  "c|stock|store|||stock.h=#pragma once|stock_test.cpp=#include \"a/pos.h\""
  "d|db|store|||db.h=#include <sqlite3.h>\n#include <vector>")

# The document's list against the declared one.
set(declared "${WORK_DIR}/declared.txt")
file(WRITE "${declared}" "foundation base\nstore sales\nstore stock\nengine pos\n")
# expect_doc(<case> <document text> <texts the difference must hold (;-list), empty: none>)
function(expect_doc name text needles)
  set(doc "${WORK_DIR}/${name}.md")
  file(WRITE "${doc}" "${text}")
  cv_compare_layer_doc(diff "${doc}" "${declared}")
  if(NOT needles AND diff)
    fail_case(${name} "a difference was found:\n${diff}")
  elseif(needles AND NOT diff)
    fail_case(${name} "no difference was found")
  endif()
  expect_says(${name} difference "${diff}" "${needles}")
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

set(head "# Architecture\n\n## Layers\n\n| layer | what | packages |\n|---|---|---|\n")
set(tail "\n## Layout\n\n| `engine` | a table of another section | `stock` |\n")
expect_doc(doc_matches
  "${head}| `foundation` | building blocks, `db::Querier&` | `base` |\n| `store` | stores | `sales`, `stock` |\n| `engine` | rules | `pos` |\n${tail}"
  "")
expect_doc(doc_misses_one
  "${head}| `foundation` | building blocks | `base` |\n| `store` | stores | `sales` |\n| `engine` | rules | `pos` |\n${tail}"
  "stock is declared store but docs/architecture.md does not list it there")
expect_doc(doc_wrong_layer
  "${head}| `foundation` | building blocks | `base` |\n| `store` | stores | `sales` |\n| `engine` | rules | `pos`, `stock` |\n${tail}"
  "stock is declared store but docs/architecture.md does not list it there;docs/architecture.md lists stock as engine, which its cv_package call does not declare")
expect_doc(doc_lists_a_stranger
  "${head}| `foundation` | building blocks | `base`, `gone` |\n| `store` | stores | `sales`, `stock` |\n| `engine` | rules | `pos` |\n${tail}"
  "docs/architecture.md lists gone as foundation")

if(failures)
  message(FATAL_ERROR "the layers check went wrong:\n${failures}")
endif()
