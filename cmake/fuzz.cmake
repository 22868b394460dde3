# The fuzz targets, two ways.
#
# cv_fuzz_target(NAME <name> DEPS <targets>... [SEEDS <dir>...])
#
# Each target is tests/fuzz/<name>_fuzz.cpp, linked with DEPS. Its seed corpus
# is tests/fuzz/seeds/<name> plus any SEEDS folders (the tests' own fixtures).
#
# In every build with tests the target is linked with a replay driver
# (tests/fuzz/replay_main.cpp) into fuzz_<name>_replay and registered as the
# test fuzz_<name>: its seeds and a fixed sequence of inputs derived from them,
# the same on every machine. In the sanitizer build that is the fuzz pass of
# CI, and the target unit_tests builds it.
#
# The fuzz build (CV_BUILD_FUZZ), meant for a build folder of its own (`make
# fuzz` uses build-fuzz), builds fuzz_<name> with libFuzzer instead: the
# packages named in DEPS are compiled with the address and undefined-behaviour
# sanitizers and with coverage hooks for libFuzzer; the packages they use are
# built as usual (and come from the compiler cache), so a target over a large
# package stays cheap to build. tests/fuzz/run runs every target listed in
# fuzz_targets.txt.

function(cv_fuzz_seeds out name)
  set(seeds "${CMAKE_SOURCE_DIR}/tests/fuzz/seeds/${name}")
  foreach(dir IN LISTS ARGN)
    list(APPEND seeds "${CMAKE_SOURCE_DIR}/${dir}")
  endforeach()
  set(${out} "${seeds}" PARENT_SCOPE)
endfunction()

if(NOT CV_BUILD_FUZZ)
  function(cv_fuzz_target)
    cmake_parse_arguments(F "" "NAME" "DEPS;SEEDS" ${ARGN})
    if(NOT F_NAME)
      message(FATAL_ERROR "cv_fuzz_target needs NAME")
    endif()
    set(exe fuzz_${F_NAME}_replay)
    add_executable(${exe} "${CMAKE_SOURCE_DIR}/tests/fuzz/${F_NAME}_fuzz.cpp")
    target_link_libraries(${exe} PRIVATE ${F_DEPS} cv_fuzz_replay)
    cv_fuzz_seeds(seeds ${F_NAME} ${F_SEEDS})
    file(MAKE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/fuzz-replay")
    add_test(NAME fuzz_${F_NAME} COMMAND ${exe} --mutants ${CV_FUZZ_MUTANTS}
      --keep "${CMAKE_CURRENT_BINARY_DIR}/fuzz-replay/${F_NAME}.input" ${seeds})
    cv_timeout(timeout 120)
    set_tests_properties(fuzz_${F_NAME} PROPERTIES TIMEOUT ${timeout} LABELS "unit;fuzz")
    set_property(GLOBAL APPEND PROPERTY CV_UNIT_TESTS ${exe})
  endfunction()
  return()
endif()

file(GLOB cv_fuzz_libfuzzer "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a")
if(NOT cv_fuzz_libfuzzer)
  message(FATAL_ERROR "CV_BUILD_FUZZ needs libFuzzer (Debian package libclang-rt-14-dev)")
endif()
list(GET cv_fuzz_libfuzzer 0 cv_fuzz_libfuzzer)

# Without the dynamic type check, as in the sanitizer build (CMakeLists.txt).
set(cv_fuzz_sanitize -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(cv_fuzz_coverage -fsanitize=fuzzer-no-link)
  set(cv_fuzz_link -fsanitize=fuzzer)
else()
  # g++ has no libFuzzer instrumentation of its own: its trace-pc hook feeds
  # libFuzzer's extra counters (coverage_bridge.cpp), and its trace-cmp hooks
  # are libFuzzer's own. libFuzzer's trace-pc stub only refuses to run, so a
  # copy of the archive with that symbol made weak is linked instead.
  set(cv_fuzz_coverage -fsanitize-coverage=trace-pc,trace-cmp)
  set(cv_fuzz_link "")
endif()

set(cv_fuzz_list "${CMAKE_BINARY_DIR}/fuzz_targets.txt")
file(WRITE "${cv_fuzz_list}" "")

function(cv_fuzz_target)
  cmake_parse_arguments(F "" "NAME" "DEPS;SEEDS" ${ARGN})
  if(NOT F_NAME)
    message(FATAL_ERROR "cv_fuzz_target needs NAME")
  endif()
  set(exe fuzz_${F_NAME})
  add_executable(${exe} "${CMAKE_SOURCE_DIR}/tests/fuzz/${F_NAME}_fuzz.cpp")
  target_compile_options(${exe} PRIVATE ${cv_fuzz_coverage} ${cv_fuzz_sanitize})
  target_link_options(${exe} PRIVATE ${cv_fuzz_sanitize})
  target_link_libraries(${exe} PRIVATE ${F_DEPS})
  foreach(dep IN LISTS F_DEPS)
    if(dep MATCHES "^cv_" AND TARGET ${dep})
      get_target_property(done ${dep} CV_FUZZ_INSTRUMENTED)
      if(NOT done)
        target_compile_options(${dep} PRIVATE ${cv_fuzz_coverage} ${cv_fuzz_sanitize})
        set_target_properties(${dep} PROPERTIES CV_FUZZ_INSTRUMENTED ON)
      endif()
    endif()
  endforeach()
  if(cv_fuzz_link)
    target_link_options(${exe} PRIVATE ${cv_fuzz_link})
  else()
    add_dependencies(${exe} cv_fuzz_runtime)
    target_link_libraries(${exe} PRIVATE -Wl,--whole-archive cv_fuzz_bridge -Wl,--no-whole-archive
                                         "${cv_fuzz_runtime}")
  endif()
  add_dependencies(fuzz_all ${exe})
  cv_fuzz_seeds(seeds ${F_NAME} ${F_SEEDS})
  list(JOIN seeds " " seeds)
  file(APPEND "${cv_fuzz_list}" "${F_NAME} ${CMAKE_CURRENT_BINARY_DIR}/${exe} ${seeds}\n")
endfunction()
