# vexa_embedded_config(<library> <json file>)
#
# Creates a static library that holds the given JSON text as the program's
# built-in configuration (the symbol vexa::app::kEmbeddedConfigText). The
# program links exactly one such library; tests create variants with other
# texts (debug lines on, other ports, a text that does not decode).
function(vexa_embedded_config name json_file)
  get_filename_component(json_abs "${json_file}" ABSOLUTE)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${json_abs} -DOUTPUT=${out}
            -P "${PROJECT_SOURCE_DIR}/cmake/WriteEmbeddedConfig.cmake"
    DEPENDS "${json_abs}" "${PROJECT_SOURCE_DIR}/cmake/WriteEmbeddedConfig.cmake"
    COMMENT "Embedding configuration ${json_file}")
  add_library(${name} STATIC "${out}")
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src")
endfunction()
