# Unity build (VEXA_UNITY_BUILD): each target compiles its sources in batches
# of up to eight, one compiler run per batch, so that what they share (the
# Asio, Beast and GoogleTest headers, and the template code instantiated from
# them) is compiled once per batch rather than once per source.
#
# A batch is a file in the target's build folder that includes its sources by
# their path relative to that file. CMake's own unity build (CMake 3.25)
# includes them by absolute path, so two clones of the project in different
# folders would make different batches and the compiler cache could not give
# one clone's objects to the other; relative paths make the batches, and the
# __FILE__ of every source in them, the same in every clone.
#
# A batch is one translation unit: the names a source keeps to itself (its
# anonymous namespace) must not repeat those of another source of its target.

# The targets of `dir` and of the folders below it.
function(vexa_targets_below out dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    vexa_targets_below(below "${subdir}")
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# One batch file of vexa_unity_batches from `content`, written only when it
# changes (an unchanged batch is not compiled again).
macro(vexa_write_batch)
  list(LENGTH batch_files number)
  set(batch "${batch_dir}/batch_${number}.cpp")
  set(content "// Sources of ${target}, compiled as one (cmake/UnityBuild.cmake).\n${content}")
  set(old "")
  if(EXISTS "${batch}")
    file(READ "${batch}" old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE "${batch}" "${content}")
  endif()
  list(APPEND batch_files "${batch}")
  set(content)
  set(in_batch 0)
endmacro()

# vexa_unity_batches(<target>): replaces the target's C++ sources of the
# source tree (not generated ones) by batches of them, when it has two or
# more.
function(vexa_unity_batches target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(batched)
  set(kept)
  foreach(source IN LISTS sources)
    # A source for Windows alone stays apart: the macros of the Windows
    # headers (ERROR, min, interface and others) reach no other source.
    if(source MATCHES "\\$<" OR NOT source MATCHES "\\.cpp$" OR source MATCHES "_windows(_test)?\\.cpp$")
      list(APPEND kept "${source}")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}" NORMALIZE
               OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${path}" NORMALIZE in_sources)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" NORMALIZE in_build)
    if(in_sources AND NOT in_build AND EXISTS "${path}")
      list(APPEND batched "${path}")
    else()
      list(APPEND kept "${source}")
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()

  set(batch_dir "${binary_dir}/${target}.batches")
  set(batch_files)
  set(content)
  set(in_batch 0)
  foreach(path IN LISTS batched)
    file(RELATIVE_PATH relative "${batch_dir}" "${path}")
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL VEXA_UNITY_BATCH_SIZE)
      vexa_write_batch()
    endif()
  endforeach()
  if(in_batch GREATER 0)
    vexa_write_batch()
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batch_files})
endfunction()

# Every target of the project, once all are defined.
function(vexa_unity_build)
  vexa_targets_below(targets "${PROJECT_SOURCE_DIR}")
  foreach(target IN LISTS targets)
    vexa_unity_batches(${target})
  endforeach()
endfunction()
