# Third-party libraries, all from Debian's packages (see scripts/setup.sh).
# The Windows build takes the compiled ones from the prefix that
# scripts/setup-windows.sh builds (QUARN_WIN_DEPS, see the toolchain file) and
# the header-only ones from Debian's Linux packages.
if(WIN32 AND CMAKE_CROSSCOMPILING)
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsDeps.cmake)
endif()
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# The HTTPS servers of the tests: Debian's library has TLS; the Windows prefix
# keeps a TLS build apart from the program's plain one.
if(QUARN_TESTS)
  add_library(quarn_https_server INTERFACE)
  if(WIN32 AND CMAKE_CROSSCOMPILING)
    pkg_check_modules(HTTPLIB_TLS REQUIRED IMPORTED_TARGET cpp-httplib-tls)
    target_link_libraries(quarn_https_server INTERFACE PkgConfig::HTTPLIB_TLS OpenSSL::SSL OpenSSL::Crypto crypt32)
  else()
    target_link_libraries(quarn_https_server INTERFACE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
  endif()
endif()
if(QUARN_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(QUARN_BENCHMARKS)
  find_package(benchmark QUIET)
endif()
