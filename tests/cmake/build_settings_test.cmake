# cmake -DSOURCE=<checkout> -DCASE=<ipv4|version> -P build_settings_test.cmake
# Checks of cmake/BuildSettings.cmake, each in a project of its own in a temporary folder.
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND mktemp -d OUTPUT_VARIABLE tmp OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(failures "")

# A project that includes the module and runs <body> when configured.
function(write_project dir body)
  file(WRITE ${dir}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)\nproject(probe NONE)\n"
    "include(${SOURCE}/cmake/BuildSettings.cmake)\n${body}\n")
endfunction()

if(CASE STREQUAL "ipv4")
  write_project(${tmp}/src "knbt_require_ipv4(ADDRESS)")
  # value, whether it is taken
  set(rows "127.0.0.1|1" "203.0.113.7|1" "0.0.0.0|1" "255.255.255.255|1"
    "intro.example.com|0" "|0" "1.2.3|0" "1.2.3.4.5|0" "256.1.1.1|0" "1.2.3.999|0" "01.2.3.4|0"
    " 1.2.3.4|0" "::1|0" "1.2.3.4:8080|0")
  set(n 0)
  foreach(row IN LISTS rows)
    string(REPLACE "|" ";" row "${row}")
    list(GET row 0 value)
    list(GET row 1 taken)
    math(EXPR n "${n} + 1")
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${tmp}/src -B ${tmp}/build${n} -DADDRESS=${value}
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(taken AND NOT rc EQUAL 0)
      string(APPEND failures "\"${value}\" was refused: ${err}\n")
    elseif(NOT taken AND rc EQUAL 0)
      string(APPEND failures "\"${value}\" was taken\n")
    elseif(NOT taken AND NOT err MATCHES "ADDRESS is \"${value}\", but it must be an IPv4 address")
      string(APPEND failures "\"${value}\": the refusal does not say why: ${err}\n")
    endif()
  endforeach()
elseif(CASE STREQUAL "version")
  # The version reaches what the build makes (here a file, in the program its signature) when
  # only the header changed and the build ran again, without configuring by hand.
  write_project(${tmp}/src "knbt_program_version(\${CMAKE_SOURCE_DIR}/AppContext.h v)
file(WRITE \${CMAKE_BINARY_DIR}/configured-version \${v})
add_custom_target(signed ALL COMMAND \${CMAKE_COMMAND} -E echo \${v} > \${CMAKE_BINARY_DIR}/built-version VERBATIM)")
  foreach(version 1.0.0.34308 1.0.0.34309)
    if(NOT version STREQUAL "1.0.0.34308")
      # A second later than what the first build wrote, so that even a file system with coarse
      # times sees the change. (A time in the future would leave the build files older than the
      # header after every new configuration, which the build tool refuses as never up to date.)
      execute_process(COMMAND sleep 1)
    endif()
    file(WRITE ${tmp}/src/AppContext.h "inline constexpr char kProgramVersion[] = \"${version}\";\n")
    if(version STREQUAL "1.0.0.34308")
      execute_process(COMMAND ${CMAKE_COMMAND} -S ${tmp}/src -B ${tmp}/build -G Ninja OUTPUT_QUIET
        COMMAND_ERROR_IS_FATAL ANY)
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${tmp}/build OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(READ ${tmp}/build/built-version built)
    string(STRIP "${built}" built)
    if(NOT built STREQUAL version)
      string(APPEND failures "after the header said ${version}, the build made ${built}\n")
    endif()
  endforeach()
else()
  message(FATAL_ERROR "unknown CASE ${CASE}")
endif()

file(REMOVE_RECURSE ${tmp})
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
