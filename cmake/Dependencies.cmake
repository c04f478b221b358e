find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

# Standalone Asio is header only.
add_library(morvane_asio INTERFACE)
# Whether Asio sees libstdc++'s aligned_alloc depends on include order, which made
# translation units disagree on how handler memory is freed: settle it for all.
target_compile_definitions(morvane_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Asio does not detect clang's coroutines with libstdc++ by itself.
  target_compile_definitions(morvane_asio INTERFACE ASIO_HAS_CO_AWAIT ASIO_HAS_STD_COROUTINE)
endif()
target_link_libraries(morvane_asio INTERFACE Threads::Threads)

if(MORVANE_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(MORVANE_BENCH)
  find_package(benchmark REQUIRED)
endif()
find_package(CLI11 CONFIG QUIET)
if(NOT CLI11_FOUND)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
endif()
