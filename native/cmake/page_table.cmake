# Turns a folder of page files into a generated table of Brotli streams compiled into the core.
# wrenfold_page_table(<target> <folder> <prefix> <function> <depends-file>)
#   prefix:   prepended to each file's key ("" for the page, "/__test" for test fixtures)
#   function: fully qualified C++ function that returns the table
function(wrenfold_page_table target folder prefix function depends)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  add_custom_command(
    OUTPUT "${out}.cpp" "${out}.S" "${out}.bin"
    COMMAND wrenfold-embed-page "${folder}" "${prefix}" "${function}" "${out}"
    DEPENDS wrenfold-embed-page "${depends}"
    COMMENT "Embedding ${folder}"
    VERBATIM)
  add_library(${target} OBJECT "${out}.cpp" "${out}.S")
  # One generated file, whose table the assembler's blob sits beside: nothing to batch.
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(${target} PRIVATE wrenfold_common)
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  set_source_files_properties("${out}.S" PROPERTIES OBJECT_DEPENDS "${out}.bin")
endfunction()
