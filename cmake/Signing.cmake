# Signed builds. The program carries a signature block that names its signer; the self-update
# runs a new build only when the same signer signed it. Release builds name the publisher's key
# and certificate; without them a development key pair is made in the build folder at build
# time (never in the source tree, never committed), so that development builds, tests and the
# demo can update one another and nothing else.
find_program(KNBT_OPENSSL openssl)
set(KNBT_SIGNING_KEY "" CACHE FILEPATH "PEM private key that signs the program (empty: a development key)")
set(KNBT_SIGNING_CERT "" CACHE FILEPATH "PEM certificate of KNBT_SIGNING_KEY")

# knbt_signing_key_pair(<target> <key> <cert> <subject>): a custom target that makes a new
# key pair (EC P-256, self-signed certificate) at the given paths when they are missing.
function(knbt_signing_key_pair target key cert subject)
  if(NOT KNBT_OPENSSL)
    message(FATAL_ERROR "openssl is needed to make the signing key (scripts/setup installs it)")
  endif()
  add_custom_command(OUTPUT ${key} ${cert}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/signing
    COMMAND ${KNBT_OPENSSL} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
            -days 3650 -subj ${subject} -keyout ${key} -out ${cert}
    COMMAND chmod 600 ${key}
    COMMENT "Making the signing key pair ${key}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${key} ${cert})
endfunction()

if(KNBT_SIGNING_KEY AND KNBT_SIGNING_CERT)
  set(KNBT_SIGN_KEY ${KNBT_SIGNING_KEY})
  set(KNBT_SIGN_CERT ${KNBT_SIGNING_CERT})
  add_custom_target(knbt_signing_key)
elseif(KNBT_SIGNING_KEY OR KNBT_SIGNING_CERT)
  message(FATAL_ERROR "KNBT_SIGNING_KEY and KNBT_SIGNING_CERT go together")
else()
  set(KNBT_SIGN_KEY ${CMAKE_BINARY_DIR}/signing/dev-signing-key.pem)
  set(KNBT_SIGN_CERT ${CMAKE_BINARY_DIR}/signing/dev-signing-cert.pem)
  knbt_signing_key_pair(knbt_signing_key ${KNBT_SIGN_KEY} ${KNBT_SIGN_CERT}
                        "/CN=knbt development build signer")
endif()

# knbt_sign_program(<target> <version> [KEY <key> CERT <cert> DEPENDS <targets>]): signs the
# linked program in place after every link, as build <version>, with the build's signing key
# (or the given pair, which the targets after DEPENDS make).
function(knbt_sign_program target version)
  cmake_parse_arguments(S "" "KEY;CERT" "DEPENDS" ${ARGN})
  if(NOT S_KEY)
    set(S_KEY ${KNBT_SIGN_KEY})
    set(S_CERT ${KNBT_SIGN_CERT})
    set(S_DEPENDS knbt_signing_key)
  endif()
  add_dependencies(${target} knbt-sign ${S_DEPENDS})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND $<TARGET_FILE:knbt-sign> sign --key ${S_KEY} --cert ${S_CERT}
            --version ${version} $<TARGET_FILE:${target}>
    COMMENT "Signing ${target} as build ${version}"
    VERBATIM)
endfunction()
