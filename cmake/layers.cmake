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

# Stops the configure on every dependency against the layers, naming both
# packages. Runs once every package is declared (cmake_language(DEFER) at the
# end of the top folder), as a dependency may be named before its target
# exists.
function(cv_check_layers)
  get_property(packages GLOBAL PROPERTY CV_LAYERED_PACKAGES)
  set(problems "")
  set(listing "")
  foreach(target IN LISTS packages)
    get_target_property(layer ${target} CV_LAYER)
    list(FIND CV_LAYERS ${layer} rank)
    string(REGEX REPLACE "^cv_" "" name "${target}")
    string(APPEND listing "${layer} ${name}\n")
    get_target_property(type ${target} TYPE)
    set(deps "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(own ${target} LINK_LIBRARIES)
      if(own)
        list(APPEND deps ${own})
      endif()
    endif()
    get_target_property(public ${target} INTERFACE_LINK_LIBRARIES)
    if(public)
      list(APPEND deps ${public})
    endif()
    list(REMOVE_DUPLICATES deps)
    foreach(dep IN LISTS deps)
      if(NOT TARGET "${dep}")
        continue()
      endif()
      get_target_property(dep_layer ${dep} CV_LAYER)
      if(NOT dep_layer)
        continue()
      endif()
      list(FIND CV_LAYERS ${dep_layer} dep_rank)
      if(dep_rank GREATER rank)
        string(APPEND problems "  ${target} (${layer}) depends on ${dep} (${dep_layer}), a higher layer\n")
      elseif(layer STREQUAL "screen-family" AND dep_layer STREQUAL "screen-family")
        string(APPEND problems "  ${target} (screen-family) depends on ${dep}, another screen family\n")
      endif()
    endforeach()
  endforeach()
  if(problems)
    message(FATAL_ERROR "dependencies against the package layers (cmake/layers.cmake):\n${problems}")
  endif()
  # The declared layers, for the test that holds docs/architecture.md to them.
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/cv_layers.txt" CONTENT "${listing}")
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
