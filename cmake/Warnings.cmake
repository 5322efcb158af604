# Warnings for the project's own targets. Third-party headers come in as system
# headers, so they do not add to the count.
function(vexa_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
