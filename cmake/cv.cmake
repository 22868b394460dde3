# The folder of the build's own CMake scripts (this one's), which build steps run.
set(CV_CMAKE_DIR "${CMAKE_CURRENT_LIST_DIR}")

# A test's time limit in seconds, given at uninstrumented speed: the sanitizer
# builds run several times slower (AddressSanitizer's at -O0, ThreadSanitizer's
# with every memory access and lock checked).
function(cv_timeout out seconds)
  if(CV_SANITIZE OR CV_TSAN)
    math(EXPR seconds "${seconds} * 5")
  endif()
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()

# Unity builds: a package's files are compiled in batches of up to 32 files,
# so the standard library, fmt and the package's own headers are parsed and
# their inline functions generated once per batch instead of once per file.
# Most of a file's compile time here is exactly that: the catalogue's 32 files
# take 42 s as one batch against 59 s as four batches of eight. The price is a
# bigger batch to compile again after an edit of one file. CV_UNITY_BATCH=0
# (or -DCMAKE_UNITY_BUILD=OFF) compiles every file on its own.
# The sanitizer builds put a package's files in one batch: nobody edits and
# rebuilds one file there.
if(CV_SANITIZE OR CV_TSAN)
  set(cv_unity_batch 64)
else()
  set(cv_unity_batch 32)
endif()
set(CV_UNITY_BATCH ${cv_unity_batch} CACHE STRING "files per unity batch (0: no unity build)")
set(CV_TEST_UNITY_BATCH 64 CACHE STRING "files per unity batch of a test program")
# cv_unity(<target> [<batch>]): a library's batch is CV_UNITY_BATCH unless given.
function(cv_unity target)
  if(CV_UNITY_BATCH GREATER 0)
    set(batch ${CV_UNITY_BATCH})
    if(ARGC GREATER 1)
      set(batch ${ARGV1})
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    # A batch includes its .cpp files, so GCC takes a class whose member has a
    # file-local type for one defined in a header. Each such class is still
    # defined in one file only; the file-on-its-own build keeps the warning.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# Test programs: their code is the cases and the fixtures, which run once per
# case, so they are compiled without optimisation (half the compile time of
# -O2) in batches of up to CV_TEST_UNITY_BATCH files: at -O0 one batch for a
# package's tests costs about half of four batches of the same files, and no
# batch of ours needs more than about 1.5 GB. The code under test keeps the
# build type's optimisation. The ThreadSanitizer build keeps -O1 everywhere,
# the sanitizer build is -O0 throughout, its test programs' own files
# uninstrumented (see CV_SANITIZE_TEST_CODE). Files at -O0 take the JSON and
# regular-expression code from cv_instances (see CMakeLists.txt).
# cv_test_program(<target> [NO_UNITY]): NO_UNITY for a program whose files
# were written to be compiled one by one.
function(cv_test_program target)
  cv_test_code(${target})
  if(NOT "NO_UNITY" IN_LIST ARGN)
    cv_unity(${target} ${CV_TEST_UNITY_BATCH})
  endif()
  cv_test_flags(${target})
  if(TARGET cv_test_pch)
    target_precompile_headers(${target} REUSE_FROM cv_test_pch)
  endif()
endfunction()

# The compile flags every test program's files share, and with them the
# precompiled header's (a header is used only where the flags it was made with
# apply).
function(cv_test_flags target)
  if(CV_SANITIZE AND NOT CV_SANITIZE_TEST_CODE)
    # Compiled as in the plain build (see CV_SANITIZE_TEST_CODE).
    get_target_property(opts ${target} COMPILE_OPTIONS)
    list(REMOVE_ITEM opts ${CV_SANITIZE_FLAGS})
    set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS ${opts})
  endif()
  if(NOT CV_TSAN)
    target_compile_options(${target} PRIVATE -O0)
    target_include_directories(${target} BEFORE PRIVATE "${CMAKE_SOURCE_DIR}/cmake/instances")
    target_link_libraries(${target} PRIVATE cv_instances)
  endif()
  # GCC takes a precompiled header only where the macros it was made with
  # are the same: -pthread (_REENTRANT) came to half the programs from a
  # library they link, fmt's FMT_SHARED to all but one.
  target_compile_options(${target} PRIVATE -pthread)
  target_link_libraries(${target} PRIVATE fmt::fmt)
  if(cv_test_launcher)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${cv_test_launcher}")
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -fpch-preprocess)
    endif()
  endif()
endfunction()

# One precompiled header for every test program: GoogleTest and GoogleMock,
# nlohmann/json, fmt and the standard headers the tests all include. A test
# program is one batch at -O0, so these were parsed once per program, a fifth
# to a third of a small program's compile; loaded, they cost a fraction of
# that. cv_test_pch makes it once with the test programs' own flags and every
# program takes it (REUSE_FROM). The page fixtures' headers stay out: loading
# them costs nearly what parsing them does. ccache caches a compile that uses
# a GCC precompiled header only with the sloppiness below and -fpch-preprocess;
# the header's own compile is cached as well, so a fresh build folder takes
# the same header, and with it the test objects, from the cache.
option(CV_TEST_PCH "A precompiled header for the test programs" ON)
function(cv_test_pch)
  if(NOT CV_BUILD_TESTS OR NOT CV_TEST_PCH)
    return()
  endif()
  if(cv_ccache)
    set(launcher ${cv_ccache})
    list(INSERT launcher 3 "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime")
    set(cv_test_launcher "${launcher}")
    set(cv_test_launcher "${launcher}" PARENT_SCOPE)
  endif()
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/cv_test_pch.cpp" CONTENT "// The precompiled header's own target.\n")
  add_library(cv_test_pch STATIC "${CMAKE_BINARY_DIR}/cv_test_pch.cpp")
  cv_test_code(cv_test_pch)
  target_link_libraries(cv_test_pch PRIVATE GTest::gmock GTest::gtest fmt::fmt nlohmann_json::nlohmann_json)
  cv_test_flags(cv_test_pch)
  target_precompile_headers(cv_test_pch PRIVATE
    <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp> <fmt/format.h>
    <chrono> <filesystem> <functional> <map> <memory> <optional> <string> <string_view> <thread> <vector>)
endfunction()

include(layers)
# Every package is declared by now: hold the dependencies to the layers.
cmake_language(DEFER CALL cv_check_layers)

# cv_package(NAME <name> LAYER <layer> [TEST_SUPPORT] [DEPS <targets>...]
#            [TEST_DEPS <targets>...] [TEST_LABELS <labels>...]
#            [TEST_TIMEOUT <seconds>] [TEST_COST <seconds>])
#
# LAYER is one of CV_LAYERS (cmake/layers.cmake); the library's DEPS are held
# to it, the test program's TEST_DEPS are not (a test may set its scene with
# any package). TEST_SUPPORT makes the package test code (cv_test_code): other
# packages' tests may link it, no package's library may.
# One folder is one package: every .cpp in the folder that is not a *_test.cpp
# goes into the static library cv_<name>; every *_test.cpp goes into the test
# program cv_<name>_test, registered with CTest under <name> with the label
# "unit" (the target unit_tests builds them all). A package whose tests grow
# into the run's long pole is split into packages, not sharded. TEST_COST is
# about how long the test runs: ctest starts the dearest tests
# first, so a long one never starts last on a fresh clone, where ctest has no
# timings of its own yet. Includes are
# written from the root of the tree ("internal/logging/logger.h").
function(cv_package)
  cmake_parse_arguments(P "TEST_SUPPORT" "NAME;LAYER;TEST_TIMEOUT;TEST_COST" "DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})
  if(NOT P_NAME)
    message(FATAL_ERROR "cv_package needs NAME")
  endif()
  set(target cv_${P_NAME})

  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  # A *_testkit.cpp is test code a package shares with other packages' tests:
  # its folder's CMakeLists.txt puts it in a test kit library.
  list(FILTER srcs EXCLUDE REGEX "_testkit\\.cpp$")
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")

  if(srcs)
    add_library(${target} STATIC ${srcs})
    cv_unity(${target})
    # Each function in a section of its own, so that the program's link can
    # place the code a till runs at its start side by side (CMakeLists.txt).
    target_compile_options(${target} PRIVATE -ffunction-sections)
    target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${target} PUBLIC ${P_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${target} INTERFACE ${P_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY CV_PACKAGES ${target})
  cv_layer(${target} "${P_LAYER}")
  if(P_TEST_SUPPORT)
    cv_test_code(${target})
  endif()
  cv_include_check(${target} "${srcs}")

  if(tests AND CV_BUILD_TESTS)
    add_executable(${target}_test ${tests})
    cv_test_program(${target}_test)
    target_link_libraries(${target}_test PRIVATE ${target} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    set(timeout 300)
    if(P_TEST_TIMEOUT)
      set(timeout ${P_TEST_TIMEOUT})
    endif()
    cv_timeout(timeout ${timeout})
    set(env "CV_SOURCE_DIR=${CMAKE_SOURCE_DIR};CV_BINARY_DIR=${CMAKE_BINARY_DIR}")
    # A package's own tests are the unit tests (make sanitize-unit runs them).
    set(labels "unit;${P_TEST_LABELS}")
    set(cost 0)
    if(P_TEST_COST)
      set(cost ${P_TEST_COST})
    endif()
    add_test(NAME ${P_NAME} COMMAND ${target}_test)
    set_tests_properties(${P_NAME} PROPERTIES TIMEOUT ${timeout} LABELS "${labels}" COST ${cost} ENVIRONMENT "${env}")
    set_property(GLOBAL APPEND PROPERTY CV_UNIT_TESTS ${target}_test)
  endif()
endfunction()

# cv_include_check(<target> <sources>): the package's includes held to the
# layers (cmake/include_layers.cmake), a step of the default build that runs
# again whenever one of the package's objects or files, the layers or the
# check change. A library's compiles keep their dependency files
# (cmake/keep_depfile, in front of the target's launcher) and the step reads
# them once the objects are made; a header-only package's step reads its
# files through the preprocessor.
function(cv_include_check target srcs)
  set(map "${CMAKE_BINARY_DIR}/cv_package_layers.txt")
  set(script "${CV_CMAKE_DIR}/include_layers.cmake")
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}_includes.stamp")
  set(args "-DPACKAGE=${target}" "-DDIR=${CMAKE_CURRENT_SOURCE_DIR}" "-DROOT=${CMAKE_SOURCE_DIR}"
           "-DBUILD=${CMAKE_BINARY_DIR}" "-DMAP=${map}" "-DCXX=${CMAKE_CXX_COMPILER}" "-DSTAMP=${stamp}")
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(FILTER files INCLUDE REGEX "\\.(c|cc|cpp|cxx|h|hh|hpp|hxx|inc|inl|ipp|tcc|def)$")
  if(srcs)
    set(property "")
    foreach(lang C CXX)
      get_target_property(launcher ${target} ${lang}_COMPILER_LAUNCHER)
      if(NOT launcher)
        set(launcher "")
      endif()
      set_property(TARGET ${target} PROPERTY ${lang}_COMPILER_LAUNCHER "${CV_CMAKE_DIR}/keep_depfile" ${launcher})
    endforeach()
    list(APPEND args "-DDEPFILES=$<JOIN:$<TARGET_OBJECTS:${target}>,.includes|>.includes")
    set(objects "$<TARGET_OBJECTS:${target}>")
  else()
    set(property "INTERFACE_")
    set(objects "")
  endif()
  set(incs "$<TARGET_PROPERTY:${target},${property}INCLUDE_DIRECTORIES>")
  set(defs "$<TARGET_PROPERTY:${target},${property}COMPILE_DEFINITIONS>")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" ${args} "-DFLAGS=-std=c++23|-I$<JOIN:${incs},|-I>|-D$<JOIN:${defs},|-D>"
            -P "${script}"
    DEPENDS ${objects} ${files} "${map}" "${script}" "${CV_CMAKE_DIR}/layers.cmake"
    COMMENT "Checking the includes of ${target} against the layers"
    VERBATIM)
  add_custom_target(${target}_includes ALL DEPENDS "${stamp}")
  if(srcs)
    add_dependencies(${target}_includes ${target})
  endif()
endfunction()

# cv_embed(<target> ROOT <dir> DIRS <folder>... [OVERLAYS <dir>...] [FILES <virtual>=<real>...])
#
# Builds the read-only file table of the program: every file under the given
# folders of ROOT (dot-files excepted) under its path relative to ROOT, plus the
# extra FILES mapped to a virtual path. An overlay is a package folder that
# keeps its own templates and browser files in "ui/" and "public/" beside its
# code: they join the tree under the same paths as if they lay in ROOT, and a
# path that two folders claim stops the configure. The bytes are pulled in
# with the assembler's .incbin, so large files cost no generated source text.
function(cv_embed target)
  cmake_parse_arguments(E "" "ROOT" "DIRS;OVERLAYS;FILES" ${ARGN})
  # Sorted by virtual path alone, so the table's order is the byte order the
  # program's binary search expects.
  set(virts "")
  macro(cv_embed_add virt real)
    string(MD5 key "${virt}")
    if(NOT DEFINED cv_embed_real_${key})
      list(APPEND virts "${virt}")
    endif()
    set(cv_embed_real_${key} "${real}")
  endmacro()
  foreach(dir IN LISTS E_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS LIST_DIRECTORIES false "${E_ROOT}/${dir}/*")
    foreach(f IN LISTS found)
      file(RELATIVE_PATH rel "${E_ROOT}" "${f}")
      if(rel MATCHES "(^|/)\\.")
        continue()
      endif()
      cv_embed_add("${rel}" "${f}")
    endforeach()
  endforeach()
  foreach(overlay IN LISTS E_OVERLAYS)
    foreach(dir ui public)
      file(GLOB_RECURSE found CONFIGURE_DEPENDS LIST_DIRECTORIES false "${overlay}/${dir}/*")
      foreach(f IN LISTS found)
        file(RELATIVE_PATH rel "${overlay}" "${f}")
        if(rel MATCHES "(^|/)\\.")
          continue()
        endif()
        string(MD5 key "${rel}")
        if(DEFINED cv_embed_real_${key})
          message(FATAL_ERROR "${rel} is embedded twice: ${cv_embed_real_${key}} and ${f}")
        endif()
        cv_embed_add("${rel}" "${f}")
      endforeach()
    endforeach()
  endforeach()
  foreach(pair IN LISTS E_FILES)
    string(FIND "${pair}" "=" eq)
    string(SUBSTRING "${pair}" 0 ${eq} virt)
    math(EXPR rest "${eq} + 1")
    string(SUBSTRING "${pair}" ${rest} -1 real)
    cv_embed_add("${virt}" "${real}")
  endforeach()
  list(SORT virts)

  set(asm "    .section .rodata.cv_assets,\"a\"\n")
  set(table "")
  set(decls "")
  set(deps "")
  set(i 0)
  foreach(virt IN LISTS virts)
    string(MD5 key "${virt}")
    set(real "${cv_embed_real_${key}}")
    string(APPEND asm "    .balign 16\n    .globl cv_asset_${i}\ncv_asset_${i}:\n    .incbin \"${real}\"\n    .globl cv_asset_${i}_end\ncv_asset_${i}_end:\n    .byte 0\n")
    string(APPEND decls "extern const char cv_asset_${i}[];\nextern const char cv_asset_${i}_end[];\n")
    string(APPEND table "    {\"${virt}\", cv_asset_${i}, cv_asset_${i}_end},\n")
    list(APPEND deps "${real}")
    math(EXPR i "${i} + 1")
  endforeach()
  string(APPEND asm "    .section .note.GNU-stack,\"\",@progbits\n")

  set(gen "${CMAKE_CURRENT_BINARY_DIR}/generated")
  file(CONFIGURE OUTPUT "${gen}/assets_data.S" CONTENT "${asm}")
  file(CONFIGURE OUTPUT "${gen}/assets_table.cpp" CONTENT
"// Generated by cv_embed; do not edit.
#include \"internal/assets/table.h\"

extern \"C\" {
${decls}}

namespace cv::assets::internal {
const Entry kEntries[] = {
${table}    {nullptr, nullptr, nullptr},
};
const int kEntryCount = ${i};
}  // namespace cv::assets::internal
")
  set_source_files_properties("${gen}/assets_data.S" PROPERTIES OBJECT_DEPENDS "${deps}")
  target_sources(${target} PRIVATE "${gen}/assets_data.S" "${gen}/assets_table.cpp")
endfunction()
