# Precompiled headers for the heavy headers nearly every file includes. Parsing nlohmann/json.hpp
# (and in tests gtest) is about half of what compiling one of our files costs, so each build
# parses them once: one header for the program's code, one for the tests'.
#
# Every C++ target of the tree reuses one of the two, so all of them must be compiled with the
# same options. Libraries are compiled position-independent and programs as position-independent
# executables, which a precompiled header must match, so each header is built once for each kind.
# A target built with other options (the desktop module, with hidden visibility) is left out and
# named in `wrenfold_pch_excluded`.

set(wrenfold_pch_headers
  <algorithm> <chrono> <cstdint> <functional> <map> <memory> <optional> <string> <string_view> <utility>
  <vector> <nlohmann/json.hpp> <tl/expected.hpp>)

# `name` for libraries and `name`_program for programs.
function(wrenfold_pch_target name)
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp" "// The precompiled header's own translation unit.\n")
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/${name}_program.cpp" "int main() { return 0; }\n")
  add_library(${name} STATIC "${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp")
  add_executable(${name}_program "${CMAKE_CURRENT_BINARY_DIR}/${name}_program.cpp")
  foreach(target ${name} ${name}_program)
    target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json tl::expected ${ARGN})
    target_precompile_headers(${target} PRIVATE ${wrenfold_pch_headers})
  endforeach()
endfunction()

# The targets of `directory` and its subdirectories, recursively.
function(wrenfold_collect_targets directory out)
  get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    wrenfold_collect_targets("${subdirectory}" nested)
    list(APPEND targets ${nested})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Gives every C++ library and program below `directory` the precompiled header of `pch`.
function(wrenfold_reuse_pch directory pch)
  wrenfold_collect_targets("${directory}" targets)
  foreach(target IN LISTS targets)
    if(target STREQUAL pch OR target STREQUAL ${pch}_program OR target IN_LIST wrenfold_pch_excluded)
      continue()
    endif()
    get_target_property(disabled ${target} DISABLE_PRECOMPILE_HEADERS)
    if(disabled)
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    if(NOT sources)
      continue()
    endif()
    if(type STREQUAL "STATIC_LIBRARY")
      target_precompile_headers(${target} REUSE_FROM ${pch})
    elseif(type STREQUAL "EXECUTABLE")
      target_precompile_headers(${target} REUSE_FROM ${pch}_program)
    endif()
  endforeach()
endfunction()
