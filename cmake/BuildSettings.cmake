# Build settings that come from the sources or from the publisher, checked when configuring:
# a wrong one must stop the build with its reason, not make a build that silently lacks a feature.

# knbt_program_version(<header> <var>): the program's version text as <header> holds it
# (kProgramVersion). The header is a dependency of the configuration, so a changed version
# configures again at the next build and every build is signed as the version that it carries.
function(knbt_program_version header var)
  file(STRINGS ${header} version_line REGEX "kProgramVersion\\[\\] = \"[0-9.]+\"")
  string(REGEX MATCH "[0-9]+(\\.[0-9]+)*" version "${version_line}")
  if(NOT version)
    message(FATAL_ERROR "the program's version is not found in ${header}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
  set(${var} ${version} PARENT_SCOPE)
endfunction()

# knbt_require_ipv4(<variable>): stops unless the variable holds an IPv4 address in dotted
# decimal (four numbers of 0 to 255, without leading zeros, which the engine's parser refuses).
function(knbt_require_ipv4 variable)
  set(value "${${variable}}")
  set(number "(0|[1-9][0-9]?[0-9]?)")
  set(valid FALSE)
  if(value MATCHES "^${number}\\.${number}\\.${number}\\.${number}$")
    set(valid TRUE)
    foreach(i 1 2 3 4)
      if(CMAKE_MATCH_${i} GREATER 255)
        set(valid FALSE)
      endif()
    endforeach()
  endif()
  if(NOT valid)
    message(FATAL_ERROR "${variable} is \"${value}\", but it must be an IPv4 address in dotted "
      "decimal, such as 203.0.113.7: the engine takes no host name (nor IPv6), and a build with "
      "anything else would run without peer introduction")
  endif()
endfunction()
