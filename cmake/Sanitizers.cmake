# VEXA_SANITIZE: sanitizers for the whole build, as -fsanitize takes them
# ("address,undefined" or "thread"); empty builds without. Every target of the
# project gets the same flags, so a test program and the programs it starts
# (vexa-proxy and its variants, vexa-testbed) are instrumented alike.
# Third-party libraries (OpenSSL, libcurl, GoogleTest, libstdc++) are not.
set(VEXA_SANITIZE "" CACHE STRING
    "Build with these sanitizers (address,undefined or thread; empty: none)")

# The ctest time limit of each test. Instrumented programs run several times
# slower, so a sanitizer build gives every test more time.
set(VEXA_TEST_TIMEOUT 120)

if(VEXA_SANITIZE)
  set(sanitize_flags -fsanitize=${VEXA_SANITIZE} -fno-omit-frame-pointer)
  # A finding ends the program with a failure, so that ctest sees it.
  list(APPEND sanitize_flags -fno-sanitize-recover=all)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND VEXA_SANITIZE MATCHES "undefined")
    # clang 14 cannot emit the prologue data of -fsanitize=function for
    # coroutines ("Cannot represent a difference across sections").
    list(APPEND sanitize_flags -fno-sanitize=function)
  endif()
  add_compile_options(${sanitize_flags})
  add_link_options(-fsanitize=${VEXA_SANITIZE})
  set(VEXA_TEST_TIMEOUT 600)
endif()
