# libtorrent-rasterbar 2.0.8 from Debian's source package, patched with our series and built as
# a static part of this build. Configure-time work: fetch (once, into a cache outside the
# checkout), unpack and patch into the build folder, rewriting only files that changed.

set(KNBT_LIBTORRENT_PATCHES ${CMAKE_SOURCE_DIR}/third_party/libtorrent/patches)
set(KNBT_LIBTORRENT_SRC ${CMAKE_BINARY_DIR}/libtorrent-src)

execute_process(
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-libtorrent
  OUTPUT_VARIABLE KNBT_LIBTORRENT_TARBALL
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "could not fetch the libtorrent source (scripts/fetch-libtorrent)")
endif()

execute_process(
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/prepare-libtorrent
          ${KNBT_LIBTORRENT_TARBALL} ${KNBT_LIBTORRENT_SRC} ${KNBT_LIBTORRENT_PATCHES}
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "could not prepare the patched libtorrent source")
endif()

# Re-run this step whenever the series or a patch changes.
file(GLOB _patches ${KNBT_LIBTORRENT_PATCHES}/*.patch)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${KNBT_LIBTORRENT_PATCHES}/series ${_patches}
  ${CMAKE_SOURCE_DIR}/scripts/prepare-libtorrent)

# The library's own options (it declares them with option(); plain variables win).
set(BUILD_SHARED_LIBS OFF)
set(build_tests OFF)
set(build_examples OFF)
set(build_tools OFF)
set(python-bindings OFF)
set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)

add_subdirectory(${KNBT_LIBTORRENT_SRC} ${CMAKE_BINARY_DIR}/libtorrent EXCLUDE_FROM_ALL SYSTEM)

# Our additions inside the library include their headers as "btcore/..." and "engine/...".
target_include_directories(torrent-rasterbar PRIVATE ${CMAKE_SOURCE_DIR})
