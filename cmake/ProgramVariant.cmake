# Variants of the program for tests: the same driver with another embedded
# configuration text and, for the sessions against the testbed, other
# service addresses (tests/e2e, and the Windows variants of tests/wine).
#
# vexa_program_variant(<name> <config json> [CENTRAL_URL url] [DOH_URL url])
function(vexa_program_variant name json)
  cmake_parse_arguments(ARG "" "CENTRAL_URL;DOH_URL" "" ${ARGN})
  vexa_embedded_config(${name}_config "${CMAKE_CURRENT_SOURCE_DIR}/${json}")
  add_executable(${name} ${PROJECT_SOURCE_DIR}/src/app/main.cpp)
  target_link_libraries(${name} PRIVATE vexa_app ${name}_config)
  if(ARG_CENTRAL_URL OR ARG_DOH_URL)
    # The variant's own copy of the build settings, found before the
    # project's.
    set(VEXA_CENTRAL_URL "${ARG_CENTRAL_URL}")
    set(VEXA_DOH_URL "${ARG_DOH_URL}")
    set(settings_dir "${CMAKE_CURRENT_BINARY_DIR}/${name}_settings")
    configure_file(${PROJECT_SOURCE_DIR}/src/common/build_settings.hpp.in
                   ${settings_dir}/common/build_settings.hpp @ONLY)
    target_include_directories(${name} BEFORE PRIVATE ${settings_dir})
  endif()
endfunction()
