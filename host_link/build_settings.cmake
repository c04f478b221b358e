# Handshake constants of the build: the time-key offset and step, and the 517-byte blob.
# They reach the code through a generated header (never literals in the sources) that
# only the host link and the node stand-in see.

set(_hs_gen_dir ${CMAKE_BINARY_DIR}/generated/handshake_settings)
set(_hs_blob_size 517)

# Decimal texts; leading zeros are dropped so that the generated literal is not octal.
foreach(_hs_var MORVANE_HANDSHAKE_KEY_OFFSET MORVANE_HANDSHAKE_KEY_STEP)
  if(NOT "${${_hs_var}}" MATCHES "^[0-9]+$" OR "${${_hs_var}}" GREATER 4294967295)
    message(FATAL_ERROR "${_hs_var} must be an unsigned 32-bit number")
  endif()
  string(REGEX MATCH "[1-9][0-9]*$" _hs_${_hs_var} "${${_hs_var}}")
  if("${_hs_${_hs_var}}" STREQUAL "")
    set(_hs_${_hs_var} 0)
  endif()
endforeach()
if(_hs_MORVANE_HANDSHAKE_KEY_STEP EQUAL 0)
  message(FATAL_ERROR "MORVANE_HANDSHAKE_KEY_STEP must not be 0")
endif()

if(MORVANE_BUILD_BLOB)
  if(NOT EXISTS "${MORVANE_BUILD_BLOB}")
    message(FATAL_ERROR "MORVANE_BUILD_BLOB names no file: ${MORVANE_BUILD_BLOB}")
  endif()
  file(SIZE "${MORVANE_BUILD_BLOB}" _hs_size)
  if(NOT _hs_size EQUAL _hs_blob_size)
    message(FATAL_ERROR "MORVANE_BUILD_BLOB must hold ${_hs_blob_size} bytes, it holds ${_hs_size}")
  endif()
  file(READ "${MORVANE_BUILD_BLOB}" _hs_hex HEX)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${MORVANE_BUILD_BLOB}")
else()
  # Deterministic default: chained SHA-512 digests, cut to the blob size.
  set(_hs_hex "")
  set(_hs_seed "morvane default build blob")
  while(TRUE)
    string(LENGTH "${_hs_hex}" _hs_len)
    math(EXPR _hs_want "${_hs_blob_size} * 2")
    if(_hs_len GREATER_EQUAL _hs_want)
      break()
    endif()
    string(SHA512 _hs_seed "${_hs_seed}")
    string(APPEND _hs_hex "${_hs_seed}")
  endwhile()
  math(EXPR _hs_want "${_hs_blob_size} * 2")
  string(SUBSTRING "${_hs_hex}" 0 ${_hs_want} _hs_hex)
  file(WRITE ${_hs_gen_dir}/default_build_blob.hex "${_hs_hex}\n")
endif()

string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1," _hs_bytes "${_hs_hex}")
file(CONFIGURE OUTPUT ${_hs_gen_dir}/host_link/connect/handshake_settings.hpp CONTENT [=[
#pragma once
// Generated at configure time from the build settings. Do not log anything from here.
#include <array>
#include <cstdint>

namespace morvane::host::build_settings {
inline constexpr std::uint32_t handshake_key_offset = @_hs_MORVANE_HANDSHAKE_KEY_OFFSET@u;
inline constexpr std::uint32_t handshake_key_step = @_hs_MORVANE_HANDSHAKE_KEY_STEP@u;
static_assert(handshake_key_step != 0);
inline constexpr std::array<std::uint8_t, @_hs_blob_size@> build_blob{@_hs_bytes@};
}  // namespace morvane::host::build_settings
]=] @ONLY)

add_library(morvane_handshake_settings INTERFACE)
target_include_directories(morvane_handshake_settings INTERFACE ${_hs_gen_dir})
target_link_libraries(morvane_host_link PRIVATE morvane_handshake_settings)
