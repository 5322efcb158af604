# Warnings for the project's own targets. Third-party headers come in as system
# headers, so they do not add to the count.
function(vexa_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
    return()
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 reports Asio's coroutine frames, which come from its own
    # allocator, as a mismatched new/delete (a known false positive).
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
    if(VEXA_UNITY_BUILD)
      # A unity build includes the sources into one file, so g++ takes them
      # for headers and reports every coroutine frame that holds a type of
      # the source's anonymous namespace. A real header doing so is still
      # reported in the builds that compile source by source.
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()
