# Helpers shared by every package and test folder.
if(WIN32)
  set(QUARN_PLATFORM windows)
  set(QUARN_OTHER_PLATFORM linux)
else()
  set(QUARN_PLATFORM linux)
  set(QUARN_OTHER_PLATFORM windows)
endif()

set(QUARN_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
# The optimisation of the test programs' own sources (quarn_test). The code
# under test, in the libraries, keeps the tree's optimisation; the test code is
# thin, and without optimisation it compiles a third faster (half as fast
# again under the sanitizers). Benchmarks keep the tree's flags. MinGW's
# libstdc++ at -O0 emits std::type_info::operator== out of line in every
# object that compares types (gtest's printers, std::any), which then clashes
# with the library's own definition at link time; -O1 inlines it.
if(WIN32)
  set(QUARN_TEST_OPT -O1)
else()
  set(QUARN_TEST_OPT -O0)
endif()

# The Windows build (cmake/toolchain-mingw64.cmake) runs its test programs
# under Wine.
if(WIN32 AND CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
endif()
if(WIN32)
  enable_language(RC)
endif()

# Headers that exist only on Linux (or only there as the code expects them). On
# Windows a test whose sources include one of them is Linux-only.
set(QUARN_LINUX_ONLY_HEADERS
  "sys/[a-z_/]+" unistd.h fcntl.h poll.h spawn.h pwd.h grp.h termios.h pty.h dlfcn.h resolv.h netdb.h
  "arpa/[a-z_]+" "netinet/[a-z_]+" "linux/[a-z_/]+" "net/[a-z_]+")

# _quarn_linux_only(<out> <files...>): the first "#include <...>" of a
# Linux-only header in the files, or empty.
function(_quarn_linux_only out)
  set(${out} "" PARENT_SCOPE)
  list(JOIN QUARN_LINUX_ONLY_HEADERS "|" hdrs)
  foreach(f ${ARGN})
    if(NOT EXISTS ${f} OR IS_DIRECTORY ${f} OR f MATCHES "_windows(_test)?\\.cpp$")
      continue()
    endif()
    file(STRINGS ${f} inc REGEX "^[ \t]*#[ \t]*include[ \t]*<(${hdrs})>")
    if(inc)
      list(GET inc 0 first)
      string(STRIP "${first}" first)
      set(${out} "${f}: ${first}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# _quarn_target_sources(<out> <target>): absolute paths of a target's sources.
function(_quarn_target_sources out target)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(abs "")
  foreach(f ${srcs})
    if(NOT IS_ABSOLUTE ${f})
      set(f ${dir}/${f})
    endif()
    list(APPEND abs ${f})
  endforeach()
  set(${out} ${abs} PARENT_SCOPE)
endfunction()

# quarn_windows_prune(<folder>): on Windows, leaves out of the default build
# the helper targets of a test folder whose sources are Linux-only (tests that
# use them are left out by quarn_test).
function(quarn_windows_prune dir)
  if(NOT WIN32)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    _quarn_target_sources(srcs ${t})
    _quarn_linux_only(why ${srcs})
    if(why)
      message(STATUS "Windows: ${t} left out (${why})")
      set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
  endforeach()
endfunction()

# In the Windows build a test added with add_test runs only when its command
# is a program of the build (it then runs under Wine); others, the Linux
# build's scripts and tools, are disabled.
if(WIN32 AND CMAKE_CROSSCOMPILING)
  function(add_test)
    _add_test(${ARGN})
    cmake_parse_arguments(A "" "NAME" "COMMAND" ${ARGN})
    if(A_NAME AND A_COMMAND)
      list(GET A_COMMAND 0 program)
      if(NOT TARGET ${program})
        message(STATUS "Windows: test ${A_NAME} disabled (runs ${program})")
        set_tests_properties(${A_NAME} PROPERTIES DISABLED TRUE)
      endif()
    endif()
  endfunction()
endif()

# quarn_windows_candidate(<out> <name> <folder>): whether the Windows build
# enters a package's folder at all: it has Windows files or is named in
# QUARN_WINDOWS_PORTABLE. Always true on Linux.
function(quarn_windows_candidate out name dir)
  file(GLOB windows_files ${dir}/*_windows.cpp)
  if(NOT WIN32 OR windows_files OR name IN_LIST QUARN_WINDOWS_PORTABLE)
    set(${out} TRUE PARENT_SCOPE)
  else()
    message(STATUS "Windows: package ${name} left out (no Windows files)")
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# _quarn_windows_ready(<out> <folder> <deps...>): on Windows a package is built
# when it has Windows files, each of its Linux files has its Windows file
# ("x_linux.cpp" beside "x_windows.cpp"), and every package it uses is built.
# A package without platform files is built once it is named in
# QUARN_WINDOWS_PORTABLE (src/CMakeLists.txt).
function(_quarn_windows_ready out name dir)
  set(${out} TRUE PARENT_SCOPE)
  if(NOT WIN32)
    return()
  endif()
  set(why "")
  file(GLOB linux_files RELATIVE ${dir} ${dir}/*_linux.cpp)
  file(GLOB windows_files RELATIVE ${dir} ${dir}/*_windows.cpp)
  foreach(f ${linux_files})
    string(REGEX REPLACE "_linux\\.cpp$" "_windows.cpp" w ${f})
    if(NOT EXISTS ${dir}/${w})
      list(APPEND why "no ${w}")
    endif()
  endforeach()
  if(NOT windows_files AND NOT name IN_LIST QUARN_WINDOWS_PORTABLE)
    list(APPEND why "no Windows files")
  endif()
  foreach(d ${ARGN})
    if(d MATCHES "^quarn_" AND NOT TARGET ${d})
      list(APPEND why "${d} not built")
    endif()
  endforeach()
  if(why)
    list(JOIN why ", " text)
    message(STATUS "Windows: package ${name} left out (${text})")
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# quarn_package(<name> [DEPS targets...])
# Builds every *.cpp of the calling folder (not its subfolders) into the static
# library quarn_<name>; files ending in _windows.cpp or _linux.cpp are taken
# only on their own platform.
function(quarn_package name)
  cmake_parse_arguments(P "" "" "DEPS;SOURCES" ${ARGN})
  _quarn_windows_ready(ready ${name} ${CMAKE_CURRENT_SOURCE_DIR} ${P_DEPS})
  if(NOT ready)
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_${QUARN_OTHER_PLATFORM}\\.cpp$")
  list(APPEND srcs ${P_SOURCES})
  if(NOT srcs)
    # A package that is only headers so far.
    add_library(quarn_${name} INTERFACE)
    target_include_directories(quarn_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(quarn_${name} INTERFACE ${P_DEPS})
    return()
  endif()
  add_library(quarn_${name} STATIC ${srcs})
  target_include_directories(quarn_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(quarn_${name} PRIVATE ${QUARN_WARNINGS})
  target_link_libraries(quarn_${name} PUBLIC ${P_DEPS})
endfunction()

# quarn_test(<name> SOURCES files... DEPS targets... [LABELS labels...] [TIMEOUT s]
#            [PLATFORMS linux|windows...])
# Beside each source "x_test.cpp" the file "x_<platform>_test.cpp" is taken
# when it exists, so a test keeps its platform-specific cases apart. Every test
# links the shared helpers of tests/support. On Windows a test is left out when
# a package it uses is not built, when PLATFORMS does not name windows, or when
# one of its sources includes a Linux-only header; otherwise it runs under Wine.
# Calls on the target after quarn_test belong in if(TARGET <name>).
function(quarn_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS;PLATFORMS" ${ARGN})
  if(T_PLATFORMS AND NOT QUARN_PLATFORM IN_LIST T_PLATFORMS)
    return()
  endif()
  set(srcs "")
  foreach(f ${T_SOURCES})
    list(APPEND srcs ${f})
    if(f MATCHES "^(.*)_test\\.cpp$")
      set(sib ${CMAKE_MATCH_1}_${QUARN_PLATFORM}_test.cpp)
      if(NOT IS_ABSOLUTE ${sib})
        set(sib ${CMAKE_CURRENT_SOURCE_DIR}/${sib})
      endif()
      # A glob, so that a new sibling file is noticed by the next build.
      file(GLOB found CONFIGURE_DEPENDS ${sib})
      list(APPEND srcs ${found})
    endif()
  endforeach()
  if(WIN32)
    foreach(d ${T_DEPS})
      if(d MATCHES "^quarn_" AND NOT TARGET ${d})
        message(STATUS "Windows: test ${name} left out (${d} not built)")
        return()
      endif()
    endforeach()
    # Its own sources and those of the project's helper libraries it links.
    set(scan "")
    foreach(f ${srcs})
      if(NOT IS_ABSOLUTE ${f})
        set(f ${CMAKE_CURRENT_SOURCE_DIR}/${f})
      endif()
      list(APPEND scan ${f})
    endforeach()
    foreach(d ${T_DEPS})
      if(TARGET ${d} AND NOT d MATCHES "^quarn_")
        get_target_property(imported ${d} IMPORTED)
        get_target_property(type ${d} TYPE)
        if(NOT imported AND NOT type STREQUAL "INTERFACE_LIBRARY")
          _quarn_target_sources(dsrcs ${d})
          list(APPEND scan ${dsrcs})
        endif()
      endif()
    endforeach()
    _quarn_linux_only(why ${scan})
    if(why)
      message(STATUS "Windows: test ${name} left out (${why})")
      return()
    endif()
  endif()
  add_executable(${name} ${srcs})
  target_compile_options(${name} PRIVATE ${QUARN_WARNINGS} ${QUARN_TEST_OPT})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} quarn_testsupport GTest::gmock GTest::gtest_main)
  if(WIN32)
    # A crash must fail the test under Wine too.
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/crashexit_windows.cpp)
  endif()
  if(TARGET quarn_testchild)
    add_dependencies(${name} quarn_testchild)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()

# quarn_benchmark(<name> SOURCES files... DEPS targets...)
function(quarn_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT QUARN_BENCHMARKS OR NOT TARGET benchmark::benchmark)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${B_DEPS} quarn_testsupport benchmark::benchmark)
endfunction()
