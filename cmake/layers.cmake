# The layers of the packages, lowest first. Each package names its layer in
# its cv_package call (LAYER); a package may depend on packages of its own
# layer and of the layers below it, never on a higher one, and a screen family
# never on another screen family. docs/architecture.md ("Layers") says what
# belongs to each layer and lists its packages; the test package_layers holds
# that list to the declarations.
set(CV_LAYERS foundation platform store engine page-shell page-engine screen-family start app)

# cv_layer(<target> <layer>): declares the layer of a package's target. Called
# by cv_package; a package built without it (internal/dbimage) calls it itself.
function(cv_layer target layer)
  if(NOT layer)
    message(FATAL_ERROR "package ${target} declares no layer (LAYER, one of: ${CV_LAYERS})")
  endif()
  if(NOT layer IN_LIST CV_LAYERS)
    message(FATAL_ERROR "package ${target} declares the layer \"${layer}\", which is none of: ${CV_LAYERS}")
  endif()
  set_property(TARGET ${target} PROPERTY CV_LAYER ${layer})
  set_property(GLOBAL APPEND PROPERTY CV_LAYERED_PACKAGES ${target})
endfunction()

# cv_target_layer(<target> <layer>): the layer of a program or library that
# is no package (the server and desktop programs, the desktop shell's library,
# the tools). A target made in a package's folder needs none: it is the
# package's.
function(cv_target_layer target layer)
  if(NOT layer IN_LIST CV_LAYERS)
    message(FATAL_ERROR "target ${target} declares the layer \"${layer}\", which is none of: ${CV_LAYERS}")
  endif()
  set_property(TARGET ${target} PROPERTY CV_LAYER ${layer})
endfunction()

# cv_test_code(<target>...): test programs, their kits and helpers. A test
# may set its scene with any package, so the layers do not hold them; no
# package's library may link one. Everything made under tests/ and bench/ is
# test code without saying so, as is every test program cv_test_program makes.
function(cv_test_code)
  foreach(target IN LISTS ARGN)
    set_property(TARGET ${target} PROPERTY CV_TEST_CODE TRUE)
  endforeach()
endfunction()

# The targets a target links: its own link list and the one it passes on,
# generator expressions opened (every name inside one, $<LINK_ONLY:x>,
# $<BUILD_INTERFACE:x>, $<$<CONFIG:Debug>:x>, ..., as a dependency in any
# configuration counts), the markers target_link_libraries adds from another
# folder dropped, aliases resolved.
function(cv_linked_targets target out)
  get_target_property(type ${target} TYPE)
  set(items "")
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(own ${target} LINK_LIBRARIES)
    if(own)
      list(APPEND items ${own})
    endif()
  endif()
  get_target_property(passed ${target} INTERFACE_LINK_LIBRARIES)
  if(passed)
    list(APPEND items ${passed})
  endif()
  set(names "")
  foreach(item IN LISTS items)
    if(item MATCHES "^::@")
      continue()
    elseif(item MATCHES "\\$<")
      string(REPLACE "::" "<cv-scope>" inside "${item}")
      string(REGEX REPLACE "[$<>:,]+" ";" inside "${inside}")
      string(REPLACE "<cv-scope>" "::" inside "${inside}")
      list(APPEND names ${inside})
    else()
      list(APPEND names "${item}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  # The imported targets of the target's folder and the folders above it
  # (cv_targets_below): the target sees them, but one made without GLOBAL is
  # no target where the check runs, so what it passes on cannot be read.
  get_target_property(dir ${target} SOURCE_DIR)
  get_property(local_imports GLOBAL PROPERTY CV_IMPORTS_SEEN_IN_${dir})
  set(found "")
  set(hidden "")
  foreach(name IN LISTS names)
    if(NOT TARGET "${name}")
      if(name IN_LIST local_imports)
        list(APPEND hidden "${name}")
      endif()
      continue()
    endif()
    get_target_property(aliased "${name}" ALIASED_TARGET)
    if(aliased)
      set(name "${aliased}")
    endif()
    if(NOT name STREQUAL target)
      list(APPEND found "${name}")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
  set(${out}_hidden "${hidden}" PARENT_SCOPE)
endfunction()

# The targets with a layer or of test code that a target links, directly or
# through libraries without a layer (an imported library, a helper that
# builds nothing) and every such library beyond them: each as
# "<target>|<the helpers on the way, the nearest last>"; an imported target
# that only its folder sees (cv_linked_targets) as "!<name>|<helpers>".
function(cv_reached_from target out)
  cv_linked_targets(${target} linked)
  set(reached "")
  foreach(name IN LISTS linked_hidden)
    list(APPEND reached "!${name}|")
  endforeach()
  foreach(dep IN LISTS linked)
    get_target_property(dep_layer ${dep} CV_LAYER)
    get_target_property(dep_test ${dep} CV_TEST_CODE)
    if(dep_layer OR dep_test)
      list(APPEND reached "${dep}|")
    else()
      cv_reached_through(${dep} beyond)
      list(APPEND reached ${beyond})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES reached)
  set(${out} "${reached}" PARENT_SCOPE)
endfunction()

# What a library without a layer passes on to whoever links it, with itself
# among the helpers. Kept per library, as many packages link the same ones.
function(cv_reached_through target out)
  get_property(known GLOBAL PROPERTY CV_REACHED_${target} SET)
  if(known)
    get_property(reached GLOBAL PROPERTY CV_REACHED_${target})
    set(${out} "${reached}" PARENT_SCOPE)
    return()
  endif()
  # A cycle of helpers reaches nothing more the second time round.
  set_property(GLOBAL PROPERTY CV_REACHED_${target} "")
  cv_reached_from(${target} from)
  set(reached "")
  foreach(entry IN LISTS from)
    if(entry MATCHES "[|]$")
      list(APPEND reached "${entry}${target}")
    else()
      list(APPEND reached "${entry},${target}")
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY CV_REACHED_${target} "${reached}")
  set(${out} "${reached}" PARENT_SCOPE)
endfunction()

# The two parts of an entry "<first>|<second>" of the lists below.
macro(cv_split_entry entry first second)
  string(FIND "${entry}" "|" cv_bar)
  string(SUBSTRING "${entry}" 0 ${cv_bar} ${first})
  math(EXPR cv_bar "${cv_bar} + 1")
  string(SUBSTRING "${entry}" ${cv_bar} -1 ${second})
endmacro()

# Every target the build makes in dir and the folders below it, as
# "<target>|<package>": the package whose folder holds it on disk (the
# variable cv_package_at_<folder> names the package of each package's
# folder), "" for none. On the way it notes, for each folder, the imported
# targets made there and in the folders above it (seen: those of the folder
# above), which targets of that folder see (CV_IMPORTS_SEEN_IN_<folder>).
function(cv_targets_below dir out)
  get_property(made DIRECTORY "${dir}" PROPERTY IMPORTED_TARGETS)
  set(seen ${ARGN} ${made})
  set_property(GLOBAL PROPERTY CV_IMPORTS_SEEN_IN_${dir} "${seen}")
  set(owner "")
  set(at "${dir}")
  while(TRUE)
    if(DEFINED cv_package_at_${at})
      set(owner "${cv_package_at_${at}}")
      break()
    endif()
    if(at STREQUAL CMAKE_SOURCE_DIR OR at STREQUAL "/" OR at STREQUAL "")
      break()
    endif()
    get_filename_component(at "${at}" DIRECTORY)
  endwhile()
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  set(found "")
  foreach(target IN LISTS targets)
    list(APPEND found "${target}|${owner}")
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    cv_targets_below("${sub}" more ${seen})
    list(APPEND found ${more})
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Stops the configure on every dependency against the layers, naming both
# packages. Runs once every package is declared (cmake_language(DEFER) at the
# end of the top folder), as a dependency may be named before its target
# exists. It reads the link graph as the build resolves it: every target the
# build makes belongs to a layer (a target made in a package's folder to its
# package's), generator expressions are opened, and a library without a layer
# (an imported one, a helper that builds nothing) is looked through to what
# it passes on, so an upward link through it is as much an offence.
function(cv_check_layers)
  get_property(packages GLOBAL PROPERTY CV_LAYERED_PACKAGES)
  set(problems "")
  set(listing "")
  foreach(target IN LISTS packages)
    get_target_property(layer ${target} CV_LAYER)
    string(REGEX REPLACE "^cv_" "" name "${target}")
    string(APPEND listing "${layer} ${name}\n")
    get_target_property(dir ${target} SOURCE_DIR)
    set(cv_package_at_${dir} ${target})
  endforeach()

  # Every target the build makes takes its place: its package's layer, its
  # own declared one, or test code.
  cv_targets_below("${CMAKE_SOURCE_DIR}" made)
  set(checked "")
  foreach(entry IN LISTS made)
    cv_split_entry("${entry}" target owner)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(test_code ${target} CV_TEST_CODE)
    file(RELATIVE_PATH where "${CMAKE_SOURCE_DIR}" "${dir}")
    if(NOT where)
      set(where ".")
    endif()
    if(NOT test_code AND where MATCHES "^(tests|bench)(/|$)")
      set_property(TARGET ${target} PROPERTY CV_TEST_CODE TRUE)
      set(test_code TRUE)
    endif()
    if(test_code)
      continue()
    endif()
    get_target_property(layer ${target} CV_LAYER)
    if(owner)
      get_target_property(owner_layer ${owner} CV_LAYER)
      if(NOT layer)
        set_property(TARGET ${target} PROPERTY CV_LAYER ${owner_layer})
        set(layer ${owner_layer})
      elseif(NOT layer STREQUAL owner_layer)
        string(APPEND problems "  ${target} (${layer}) is made in the folder of ${owner} (${owner_layer}), another layer\n")
      endif()
      set_property(TARGET ${target} PROPERTY CV_PACKAGE ${owner})
    elseif(NOT layer)
      if(type STREQUAL "INTERFACE_LIBRARY")
        continue()  # builds nothing: looked through by whoever links it
      endif()
      string(APPEND problems "  ${target} (${where}/) belongs to no layer: cv_target_layer(${target} <layer>), or cv_test_code(${target}) for test code\n")
      continue()
    else()
      set_property(TARGET ${target} PROPERTY CV_PACKAGE ${target})
    endif()
    list(APPEND checked ${target})
  endforeach()

  foreach(target IN LISTS checked)
    get_target_property(layer ${target} CV_LAYER)
    get_target_property(package ${target} CV_PACKAGE)
    list(FIND CV_LAYERS ${layer} rank)
    set(label "${target} (${layer})")
    if(NOT package STREQUAL target)
      set(label "${target} (${layer}, of ${package})")
    endif()
    cv_reached_from(${target} reached)
    foreach(entry IN LISTS reached)
      cv_split_entry("${entry}" dep helpers)
      set(via "")
      if(helpers)
        # The helpers were collected from the far end back.
        string(REPLACE "," ";" helpers "${helpers}")
        list(REVERSE helpers)
        string(REPLACE ";" ", " helpers "${helpers}")
        set(via " through ${helpers}")
      endif()
      if(dep MATCHES "^!(.*)$")
        string(APPEND problems "  ${label} links ${CMAKE_MATCH_1}${via}, an imported target only its folder sees, "
                               "which the check cannot look through: make it IMPORTED GLOBAL\n")
        continue()
      endif()
      get_target_property(dep_test ${dep} CV_TEST_CODE)
      if(dep_test)
        string(APPEND problems "  ${label} links ${dep}${via}, which is test code\n")
        continue()
      endif()
      get_target_property(dep_layer ${dep} CV_LAYER)
      get_target_property(dep_package ${dep} CV_PACKAGE)
      if(NOT dep_package)
        set(dep_package ${dep})
      endif()
      list(FIND CV_LAYERS ${dep_layer} dep_rank)
      if(dep_rank GREATER rank)
        string(APPEND problems "  ${label} depends on ${dep} (${dep_layer})${via}, a higher layer\n")
      elseif(layer STREQUAL "screen-family" AND dep_layer STREQUAL "screen-family"
             AND NOT dep_package STREQUAL package)
        string(APPEND problems "  ${label} depends on ${dep}${via}, another screen family\n")
      endif()
    endforeach()
  endforeach()
  if(problems)
    message(FATAL_ERROR "dependencies against the package layers (cmake/layers.cmake):\n${problems}")
  endif()
  # The declared layers, for the test that holds docs/architecture.md to them.
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/cv_layers.txt" CONTENT "${listing}")
  # Each package's folder and layer, for its includes' check at build time
  # (cmake/include_layers.cmake); rewritten only when it changes, so the
  # checks run again only then.
  set(folders "")
  foreach(target IN LISTS packages)
    get_target_property(layer ${target} CV_LAYER)
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(test_code ${target} CV_TEST_CODE)
    set(test 0)
    if(test_code)
      set(test 1)
    endif()
    string(APPEND folders "${dir}|${target}|${layer}|${test}\n")
  endforeach()
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/cv_package_layers.txt" CONTENT "${folders}")
endfunction()

# Compares the packages docs/architecture.md lists under "## Layers" with the
# declared ones (<declared>: lines of "<layer> <package>", as cv_check_layers
# writes them) and returns in <out> what differs, one line each. A layer's row
# of the document's table starts with the layer's name in backticks and names
# its packages in backticks in its last cell.
function(cv_compare_layer_doc out doc declared)
  file(STRINGS "${declared}" declared_lines)
  file(STRINGS "${doc}" doc_lines)
  set(in_section FALSE)
  set(documented "")
  foreach(line IN LISTS doc_lines)
    if(line MATCHES "^## ")
      if(line STREQUAL "## Layers")
        set(in_section TRUE)
      else()
        set(in_section FALSE)
      endif()
      continue()
    endif()
    if(NOT in_section OR NOT line MATCHES "^\\| `([a-z-]+)` \\|")
      continue()
    endif()
    set(layer "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "^.*\\|([^|]*)\\|[ ]*$" "\\1" cell "${line}")
    string(REGEX MATCHALL "`[a-z0-9_]+`" names "${cell}")
    foreach(name IN LISTS names)
      string(REPLACE "`" "" name "${name}")
      list(APPEND documented "${layer} ${name}")
    endforeach()
  endforeach()
  set(diff "")
  # Each "<layer> <package>" of <from> missing in <in>, told by <says>, in
  # which @layer@ and @name@ stand for the entry's.
  macro(cv_layer_entries_missing from in says)
    foreach(entry IN LISTS ${from})
      if(NOT entry IN_LIST ${in})
        string(REPLACE " " ";" parts "${entry}")
        list(GET parts 0 layer)
        list(GET parts 1 name)
        string(CONFIGURE "${says}" said @ONLY)
        string(APPEND diff "  ${said}\n")
      endif()
    endforeach()
  endmacro()
  cv_layer_entries_missing(declared_lines documented "@name@ is declared @layer@ but docs/architecture.md does not list it there")
  cv_layer_entries_missing(documented declared_lines "docs/architecture.md lists @name@ as @layer@, which its cv_package call does not declare")
  set(${out} "${diff}" PARENT_SCOPE)
endfunction()
