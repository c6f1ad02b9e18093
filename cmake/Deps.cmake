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
if(QUARN_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(QUARN_BENCHMARKS)
  find_package(benchmark QUIET)
endif()
