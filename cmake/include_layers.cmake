cmake_minimum_required(VERSION 3.25)
# cmake -DPACKAGE=<target> -DDIR=<its folder> -DROOT=<the source tree>
#       -DMAP=<cv_package_layers.txt> -DSTAMP=<file> -P include_layers.cmake
#
# Holds the includes of one package's own files to the layers of
# cmake/layers.cmake, as cv_check_layers holds its links: a build step of
# every package (cv_package), so an include added to any file fails the
# build, where the configure (which reads no sources) would not run again.
# The package's files are those of its folder, its tests and their kits and
# helpers aside (*_test.cpp, *_test.h, *_testing.h, *_testkit.*), which may
# set their scene with anything. An include is read as the compiler finds it,
# whichever way it is written ("internal/pos/service.h", <internal/pos/service.h>,
# "../pos/service.h", or a macro of the file that stands for one of these; a
# macro the check cannot read is refused, as it could name anything), and
# belongs to the package whose folder holds it, or the nearest folder above; one of no package's folder (a system's, a
# generated one) is no dependency. Allowed: the package's own, those of its
# layer and the layers below, never a higher one, another screen family's, a
# package of test support's or another package's test header (a package's
# own, such as the seams its tests replace, is its own). On success the stamp is
# touched; otherwise every offence is named and the step fails.
include("${CMAKE_CURRENT_LIST_DIR}/layers.cmake")

# The packages by folder: lines "<folder>|<target>|<layer>|<test code: 0 or 1>".
file(STRINGS "${MAP}" rows)
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" parts "${row}")
  list(GET parts 0 folder)
  string(MD5 key "${folder}")
  list(GET parts 1 cv_target_${key})
  list(GET parts 2 cv_layer_${key})
  list(GET parts 3 cv_test_${key})
  if(cv_target_${key} STREQUAL PACKAGE)
    set(own_layer "${cv_layer_${key}}")
  endif()
endforeach()
if(NOT own_layer)
  message(FATAL_ERROR "include_layers: ${PACKAGE} is no package of ${MAP}")
endif()
list(FIND CV_LAYERS ${own_layer} own_rank)

set(test_file "(_test\\.(cpp|h)|_testing\\.h|_testkit\\.(cpp|h))$")
set(include_line "^[ \t]*#[ \t]*include[ \t]*")
set(define_line "^[ \t]*#[ \t]*define[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]+([^ \t].*)$")
file(GLOB files "${DIR}/*.cpp" "${DIR}/*.c" "${DIR}/*.h")
set(problems "")
foreach(f IN LISTS files)
  get_filename_component(name "${f}" NAME)
  if(name MATCHES "${test_file}")
    continue()
  endif()
  file(RELATIVE_PATH shown "${ROOT}" "${f}")
  get_filename_component(here "${f}" DIRECTORY)
  # The file's own object-like macros, for an include written through one.
  file(STRINGS "${f}" defines REGEX "${define_line}")
  set(macros "")
  foreach(line IN LISTS defines)
    string(REGEX REPLACE "${define_line}" "\\1" macro "${line}")
    string(REGEX REPLACE "${define_line}" "\\2" value "${line}")
    string(STRIP "${value}" value)
    set(cv_macro_${macro} "${value}")
    list(APPEND macros ${macro})
  endforeach()
  file(STRINGS "${f}" lines REGEX "${include_line}[^ \t_]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "${include_line}" "" operand "${line}")
    string(STRIP "${operand}" operand)
    # Through a macro (a few in a row at most): the header name it stands for.
    set(through "")
    set(hops 0)
    while(operand MATCHES "^([A-Za-z_][A-Za-z0-9_]*)" AND hops LESS 8)
      set(macro "${CMAKE_MATCH_1}")
      if(NOT through)
        set(through "${macro}")
      endif()
      if(NOT macro IN_LIST macros)
        set(operand "")
        break()
      endif()
      set(operand "${cv_macro_${macro}}")
      math(EXPR hops "${hops} + 1")
    endwhile()
    if(operand MATCHES "^\"([^\"]+)\"")
      set(included "${CMAKE_MATCH_1}")
      set(written "\"${included}\"")
      set(quoted TRUE)
    elseif(operand MATCHES "^<([^>]+)>")
      set(included "${CMAKE_MATCH_1}")
      set(written "<${included}>")
      set(quoted FALSE)
    else()
      string(APPEND problems "  ${shown}: ${PACKAGE} (${own_layer}) includes ${through}, which names no header the check can read\n")
      continue()
    endif()
    if(through)
      set(written "${through} (${written})")
    endif()
    # Where the compiler finds it: a quoted name beside the including file
    # first (a name that starts with "./" or "../" only there), else from
    # the root of the tree, as every include of ours is written.
    set(path "${included}")
    if(quoted)
      get_filename_component(beside "${here}/${included}" ABSOLUTE)
      if(EXISTS "${beside}" OR included MATCHES "^\\.\\.?/")
        file(RELATIVE_PATH path "${ROOT}" "${beside}")
      endif()
    endif()
    if(path MATCHES "^\\.\\./" OR IS_ABSOLUTE "${path}")
      continue()  # outside the tree: no package's
    endif()
    # The package of the nearest folder of the map that holds it.
    get_filename_component(at "${path}" DIRECTORY)
    set(dep "")
    while(at)
      string(MD5 key "${ROOT}/${at}")
      if(DEFINED cv_target_${key})
        set(dep "${key}")
        break()
      endif()
      get_filename_component(at "${at}" DIRECTORY)
    endwhile()
    if(NOT dep OR cv_target_${dep} STREQUAL PACKAGE)
      continue()
    endif()
    set(dep_target "${cv_target_${dep}}")
    get_filename_component(included_name "${path}" NAME)
    if(included_name MATCHES "${test_file}")
      string(APPEND problems "  ${shown}: ${PACKAGE} (${own_layer}) includes ${written} of ${dep_target}, a test's header\n")
      continue()
    endif()
    set(dep_layer "${cv_layer_${dep}}")
    list(FIND CV_LAYERS ${dep_layer} dep_rank)
    set(said "  ${shown}: ${PACKAGE} (${own_layer}) includes ${written} of ${dep_target}")
    if(cv_test_${dep})
      string(APPEND problems "${said}, which is test code\n")
    elseif(dep_rank GREATER own_rank)
      string(APPEND problems "${said} (${dep_layer}), a higher layer\n")
    elseif(own_layer STREQUAL "screen-family" AND dep_layer STREQUAL "screen-family")
      string(APPEND problems "${said}, another screen family\n")
    endif()
  endforeach()
endforeach()
if(problems)
  message(FATAL_ERROR "includes against the package layers (cmake/layers.cmake):\n${problems}")
endif()
file(TOUCH "${STAMP}")
