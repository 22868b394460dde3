cmake_minimum_required(VERSION 3.25)
# cmake -DPACKAGE=<target> -DDIR=<its folder> -DROOT=<the source tree>
#       -DBUILD=<the build folder> -DMAP=<cv_package_layers.txt> -DCXX=<compiler>
#       -DFLAGS=<the package's -std, -I and -D flags, "|"-separated>
#       [-DDEPFILES=<the dependency files its compiles kept, "|"-separated>]
#       [-DSTAMP=<file>] -P include_layers.cmake
#
# Holds the includes of one package to the layers of cmake/layers.cmake, as
# cv_check_layers holds its links. It reads what the compiler read, not what
# the sources say: the dependency files the library's compiles wrote
# (cmake/keep_depfile keeps them), and for every file of the package that no
# compile of its library read (a header-only package's headers, a header
# nothing includes yet) the preprocessor's own list of its includes. So an
# include counts however it is written: through a macro, #include_next or
# #import, spelt with a digraph, a comment or a spliced line inside the
# directive, from a header in a subfolder or of any ending, or from one of
# the package's own test seams that its library compiles.
#
# Every header so read belongs to the package whose folder holds it, or the
# nearest folder above; one of no package's folder (a system's, a generated
# one) is no dependency. Allowed: the package's own, those of its layer and
# the layers below, never a higher one, another screen family's, a package of
# test support's or another package's test header (*_test.h, *_testing.h,
# *_testkit.h). The package's tests, their kits and helpers are not read: they
# may set their scene with anything. An offence is named by the file of the
# package that brings it in (read again with the preprocessor's -H, only
# then), with the header and both packages; then the step fails. On success
# the stamp, if any, is touched.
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
    set(own_key "${key}")
  endif()
endforeach()
if(NOT own_layer)
  message(FATAL_ERROR "include_layers: ${PACKAGE} is no package of ${MAP}")
endif()
list(FIND CV_LAYERS ${own_layer} own_rank)

set(test_file "(_test\\.(cpp|h)|_testing\\.h|_testkit\\.(cpp|h))$")
set(code_file "\\.(c|cc|cpp|cxx|h|hh|hpp|hxx|inc|inl|ipp|tcc|def)$")
string(REPLACE "|" ";" flags "${FLAGS}")
# The system's own folder stays the compiler's: named with -I it would come
# before the compiler's own headers and break their #include_next.
list(FILTER flags EXCLUDE REGEX "^-[ID]$|^-I/usr(/local)?/include/?$")
list(REMOVE_DUPLICATES flags)
string(REPLACE "|" ";" depfiles "${DEPFILES}")
set(scratch "${BUILD}/CMakeFiles/${PACKAGE}.includes")

# <out>: the key of the package whose folder holds <path>, or "".
function(package_of path out)
  get_filename_component(at "${path}" DIRECTORY)
  while(at AND NOT at STREQUAL "/")
    string(MD5 key "${at}")
    if(DEFINED cv_target_${key})
      set(${out} "${key}" PARENT_SCOPE)
      return()
    endif()
    get_filename_component(at "${at}" DIRECTORY)
  endwhile()
  set(${out} "" PARENT_SCOPE)
endfunction()

# <out>: every file a dependency file names, as absolute paths.
function(read_depfile file out)
  file(READ "${file}" text)
  string(REPLACE "\\\n" " " text "${text}")
  string(REPLACE "\\ " "<cv-space>" text "${text}")
  string(REGEX MATCHALL "[^ \t\r\n]+" words "${text}")
  set(paths "")
  foreach(word IN LISTS words)
    if(word MATCHES ":$")
      continue()  # the object the list is for
    endif()
    string(REPLACE "<cv-space>" " " word "${word}")
    get_filename_component(word "${word}" ABSOLUTE BASE_DIR "${BUILD}")
    list(APPEND paths "${word}")
  endforeach()
  set(${out} "${paths}" PARENT_SCOPE)
endfunction()

# <out>: why the package may not read <path>, or "" when it may.
function(offence_of path out)
  set(${out} "" PARENT_SCOPE)
  package_of("${path}" dep)
  if(NOT dep OR dep STREQUAL own_key)
    return()
  endif()
  set(dep_target "${cv_target_${dep}}")
  set(dep_layer "${cv_layer_${dep}}")
  list(FIND CV_LAYERS ${dep_layer} dep_rank)
  get_filename_component(name "${path}" NAME)
  if(name MATCHES "${test_file}")
    set(${out} "of ${dep_target}, a test's header" PARENT_SCOPE)
  elseif(cv_test_${dep})
    set(${out} "of ${dep_target}, which is test code" PARENT_SCOPE)
  elseif(dep_rank GREATER own_rank)
    set(${out} "of ${dep_target} (${dep_layer}), a higher layer" PARENT_SCOPE)
  elseif(own_layer STREQUAL "screen-family" AND dep_layer STREQUAL "screen-family")
    set(${out} "of ${dep_target}, another screen family" PARENT_SCOPE)
  endif()
endfunction()

function(shown_path path out)
  file(RELATIVE_PATH shown "${ROOT}" "${path}")
  set(${out} "${shown}" PARENT_SCOPE)
endfunction()

# The package's own files: its folder and the folders below it that are no
# package's of their own, its tests and their kits aside.
file(GLOB_RECURSE candidates LIST_DIRECTORIES false "${DIR}/*")
set(own_files "")
foreach(f IN LISTS candidates)
  get_filename_component(name "${f}" NAME)
  if(NOT name MATCHES "${code_file}" OR name MATCHES "${test_file}")
    continue()
  endif()
  package_of("${f}" key)
  if(key STREQUAL own_key)
    list(APPEND own_files "${f}")
  endif()
endforeach()

# What the library's compiles read.
set(read "")
foreach(depfile IN LISTS depfiles)
  if(EXISTS "${depfile}")
    read_depfile("${depfile}" paths)
    list(APPEND read ${paths})
  endif()
endforeach()
list(REMOVE_DUPLICATES read)

# The files no compile read, each through the preprocessor (a header it
# cannot find is listed, not an error: the check is about the tree's own).
set(problems "")
file(MAKE_DIRECTORY "${scratch}")
foreach(f IN LISTS own_files)
  if(f IN_LIST read)
    continue()
  endif()
  execute_process(COMMAND "${CXX}" ${flags} -x c++ -M -MG -MF "${scratch}/file.d" "${f}"
                  WORKING_DIRECTORY "${BUILD}" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    shown_path("${f}" shown)
    string(REGEX MATCH "[^\n]*error[^\n]*" first "${err}")
    string(APPEND problems "  ${shown}: ${PACKAGE} (${own_layer}): the preprocessor cannot read its includes: ${first}\n")
    continue()
  endif()
  read_depfile("${scratch}/file.d" paths)
  list(APPEND read ${paths})
endforeach()
list(REMOVE_DUPLICATES read)

set(offenders "")
foreach(path IN LISTS read)
  offence_of("${path}" why)
  if(why)
    list(APPEND offenders "${path}")
    string(MD5 okey "${path}")
    set(why_${okey} "${why}")
  endif()
endforeach()

# Each offence named by the file of the package that brings it in: the
# package's own files read again with -H, whose dotted tree gives the chain.
foreach(f IN LISTS own_files)
  if(NOT offenders)
    break()
  endif()
  execute_process(COMMAND "${CXX}" ${flags} -x c++ -E -H -o /dev/null "${f}"
                  WORKING_DIRECTORY "${BUILD}" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE tree)
  string(REPLACE ";" "<cv-semicolon>" tree "${tree}")
  string(REPLACE "\n" ";" lines "${tree}")
  set(chain_0 "${f}")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^(\\.+) (.+)$")
      continue()
    endif()
    string(LENGTH "${CMAKE_MATCH_1}" depth)
    get_filename_component(path "${CMAKE_MATCH_2}" ABSOLUTE BASE_DIR "${BUILD}")
    set(chain_${depth} "${path}")
    if(NOT path IN_LIST offenders)
      continue()
    endif()
    # The last of the package's own files on the way, and those after it.
    math(EXPR last "${depth} - 1")
    set(by "${chain_0}")
    set(through "")
    foreach(i RANGE 0 ${last})
      package_of("${chain_${i}}" key)
      if(key STREQUAL own_key)
        set(by "${chain_${i}}")
        set(through "")
      else()
        shown_path("${chain_${i}}" hop)
        list(APPEND through "${hop}")
      endif()
    endforeach()
    shown_path("${by}" shown)
    shown_path("${path}" header)
    string(MD5 okey "${path}")
    set(said "  ${shown}: ${PACKAGE} (${own_layer}) includes ${header} ${why_${okey}}")
    if(through)
      list(JOIN through ", " through)
      string(APPEND said " (through ${through})")
    endif()
    string(FIND "${problems}" "${said}\n" seen)
    if(seen EQUAL -1)
      string(APPEND problems "${said}\n")
    endif()
    set(named_${okey} TRUE)
  endforeach()
endforeach()
foreach(path IN LISTS offenders)
  string(MD5 okey "${path}")
  if(NOT named_${okey})
    shown_path("${path}" header)
    string(APPEND problems "  ${PACKAGE} (${own_layer}) reads ${header} ${why_${okey}}\n")
  endif()
endforeach()

if(problems)
  message(FATAL_ERROR "includes against the package layers (cmake/layers.cmake):\n${problems}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
