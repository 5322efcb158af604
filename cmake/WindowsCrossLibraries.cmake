# The libraries of the mingw-w64 cross build (cmake/toolchains/), as the
# imported targets the rest of the build links: OpenSSL::Crypto and
# OpenSSL::SSL, CURL::libcurl, vexa::brotlidec and vexa::brotlienc from the
# static libraries in VEXA_WINDOWS_LIBS (scripts/build-windows-libs);
# Boost::headers, Boost::json and fmt::fmt header-only from the Debian
# headers of this host, through a folder that holds them alone, so that no
# Linux header can take the place of a Windows one.
if(NOT VEXA_WINDOWS_LIBS OR NOT EXISTS "${VEXA_WINDOWS_LIBS}/lib/libcrypto.a")
  message(FATAL_ERROR "VEXA_WINDOWS_LIBS must name the folder scripts/build-windows-libs printed")
endif()
set(win_lib "${VEXA_WINDOWS_LIBS}/lib")
set(win_include "${VEXA_WINDOWS_LIBS}/include")

# vexa_static_import(<target> <archive> [libraries it needs...])
function(vexa_static_import target archive)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${win_lib}/${archive}"
    INTERFACE_INCLUDE_DIRECTORIES "${win_include}"
    INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()

# OpenSSL's providers, the legacy one (RC4) among them, are built into
# libcrypto; it takes its randomness from BCrypt and its roots, when asked,
# from CryptoAPI.
vexa_static_import(OpenSSL::Crypto libcrypto.a ws2_32 crypt32 bcrypt)
vexa_static_import(OpenSSL::SSL libssl.a OpenSSL::Crypto)
set(OPENSSL_FOUND TRUE)
vexa_static_import(vexa::nghttp2 libnghttp2.a)
set_property(TARGET vexa::nghttp2 PROPERTY INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB)
vexa_static_import(CURL::libcurl libcurl.a vexa::nghttp2 OpenSSL::SSL ws2_32 crypt32 bcrypt iphlpapi)
set_property(TARGET CURL::libcurl PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
vexa_static_import(vexa::brotlicommon libbrotlicommon-static.a)
vexa_static_import(vexa::brotlidec libbrotlidec-static.a vexa::brotlicommon)
vexa_static_import(vexa::brotlienc libbrotlienc-static.a vexa::brotlicommon)

# Header-only libraries from this host's Debian packages.
set(host_headers "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${host_headers}")
foreach(library boost fmt)
  if(NOT EXISTS "/usr/include/${library}")
    message(FATAL_ERROR "/usr/include/${library} missing (scripts/bootstrap installs it)")
  endif()
  file(CREATE_LINK "/usr/include/${library}" "${host_headers}/${library}" SYMBOLIC)
endforeach()
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${host_headers}")
# Boost.JSON's compiled part comes from one source of vexa_common
# (VEXA_BOOST_JSON_HEADER_ONLY); Beast, Asio and the rest are headers.
add_library(Boost::json INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::json PROPERTIES INTERFACE_LINK_LIBRARIES Boost::headers)
set(VEXA_BOOST_JSON_HEADER_ONLY ON)
add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${host_headers}"
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
