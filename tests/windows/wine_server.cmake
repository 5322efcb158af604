# The Wine server of the Windows tests' prefix (tests/windows/CMakeLists.txt):
#   cmake -DSTEP=start|stop -DWINE=<wine64> -DWINESERVER=<wineserver>
#         -DPREFIX=<folder> -P wine_server.cmake
# start: creates the prefix when it is new (about ten seconds), starts the
# prefix's server to stay up until stopped and boots the prefix's system
# processes under it, so that every test program starts at once. A server
# already up for the prefix (a caller's own, or one an interrupted run left)
# is used as it is. Nothing started here holds the caller's output open:
# Wine's system processes live as long as the server and would keep ctest
# waiting for the end of a pipe.
# stop: ends the server that start started, and every process of the
# prefix with it; a server that start found running is left to its owner.
set(ENV{WINEPREFIX} "${PREFIX}")
set(ENV{WINEDEBUG} "-all")
# No Mono or Gecko installation for a new prefix: the tests need neither.
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
get_filename_component(folder "${PREFIX}/.." ABSOLUTE)
set(log "${folder}/wine-boot.log")
set(ours "${folder}/wine-server-started-by-tests")
if(STEP STREQUAL "start")
  file(MAKE_DIRECTORY "${PREFIX}")
  # 0: started; 2: a server is already up for the prefix.
  execute_process(COMMAND "${WINESERVER}" -p INPUT_FILE /dev/null OUTPUT_FILE /dev/null
                  ERROR_FILE /dev/null RESULT_VARIABLE server)
  if(server EQUAL 0)
    file(TOUCH "${ours}")
  elseif(NOT server EQUAL 2)
    message(FATAL_ERROR "Wine's server did not start for ${PREFIX} (status ${server})")
  endif()
  execute_process(COMMAND "${WINE}" wineboot --init INPUT_FILE /dev/null OUTPUT_FILE "${log}"
                  ERROR_FILE "${log}" RESULT_VARIABLE boot)
  if(NOT boot EQUAL 0)
    message(FATAL_ERROR "Wine did not start in ${PREFIX} (status ${boot}; ${log})")
  endif()
elseif(STEP STREQUAL "stop")
  if(EXISTS "${ours}")
    execute_process(COMMAND "${WINESERVER}" -k INPUT_FILE /dev/null OUTPUT_FILE /dev/null
                    ERROR_FILE /dev/null)
    file(REMOVE "${ours}")
  endif()
else()
  message(FATAL_ERROR "STEP must be start or stop")
endif()
