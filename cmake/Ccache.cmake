# Compile through ccache when it is there. The base folder makes cache entries independent of
# where the checkout lives, so a fresh clone (CI) hits the objects of an earlier one.
find_program(KNBT_CCACHE ccache)
if(KNBT_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(_launcher env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros ${KNBT_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()
