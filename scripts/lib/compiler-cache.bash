# Sourced by the scripts that configure the test builds (from the project's
# root). When ccache is installed, every build of every clone on this machine
# compiles through one cache: a fresh clone whose sources did not change
# since the last run compiles almost nothing. VEXA_CCACHE=0 turns it off.
#
# Sets compiler_cache_args, the CMake arguments to append.
compiler_cache_args=()
if [ "${VEXA_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null 2>&1; then
  # Paths inside the clone enter the hash relative to its root, and the
  # build folder does not enter it at all: clones in other folders share.
  export CCACHE_BASEDIR="$PWD"
  export CCACHE_NOHASHDIR=true
  # Targets compile with precompiled headers (asio, gtest); ccache can reuse
  # their objects only with these relaxed checks. The sources use neither
  # __DATE__ nor __TIME__, and a fresh clone's files are all new.
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  # The plain, ASan and TSan builds' objects together, compressed.
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-12G}
  compiler_cache_args=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
