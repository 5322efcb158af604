# The Wine server of the Windows tests' prefix (tests/windows/CMakeLists.txt):
#   cmake -DSTEP=start|stop -DWINE=<wine64> -DWINESERVER=<wineserver>
#         -DPREFIX=<folder> -P wine_server.cmake
# start: creates the prefix when it is new (about ten seconds), starts the
# prefix's server to stay up until stopped and boots the prefix's system
# processes under it, so that every test program starts at once. Nothing
# started here holds the caller's output open: Wine's system processes live
# as long as the server and would keep ctest waiting for the end of a pipe.
# stop: ends that server and every process of the prefix.
set(ENV{WINEPREFIX} "${PREFIX}")
set(ENV{WINEDEBUG} "-all")
# No Mono or Gecko installation for a new prefix: the tests need neither.
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
get_filename_component(log "${PREFIX}/../wine-${STEP}.log" ABSOLUTE)
if(STEP STREQUAL "start")
  file(MAKE_DIRECTORY "${PREFIX}")
  # A server left over from an interrupted run would refuse to be replaced.
  execute_process(COMMAND "${WINESERVER}" -k INPUT_FILE /dev/null OUTPUT_FILE /dev/null
                  ERROR_FILE /dev/null)
  execute_process(COMMAND "${WINESERVER}" -p INPUT_FILE /dev/null OUTPUT_FILE /dev/null
                  ERROR_FILE /dev/null RESULT_VARIABLE server)
  execute_process(COMMAND "${WINE}" wineboot --init INPUT_FILE /dev/null OUTPUT_FILE "${log}"
                  ERROR_FILE "${log}" RESULT_VARIABLE boot)
  if(NOT server EQUAL 0 OR NOT boot EQUAL 0)
    message(FATAL_ERROR "Wine did not start in ${PREFIX} (server ${server}, boot ${boot}; ${log})")
  endif()
elseif(STEP STREQUAL "stop")
  execute_process(COMMAND "${WINESERVER}" -k INPUT_FILE /dev/null OUTPUT_FILE /dev/null
                  ERROR_FILE /dev/null)
else()
  message(FATAL_ERROR "STEP must be start or stop")
endif()
