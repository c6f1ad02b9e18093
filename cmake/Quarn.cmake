# Helpers shared by every package and test folder.
if(WIN32)
  set(QUARN_PLATFORM windows)
  set(QUARN_OTHER_PLATFORM linux)
else()
  set(QUARN_PLATFORM linux)
  set(QUARN_OTHER_PLATFORM windows)
endif()

set(QUARN_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# quarn_package(<name> [DEPS targets...])
# Builds every *.cpp of the calling folder (not its subfolders) into the static
# library quarn_<name>; files ending in _windows.cpp or _linux.cpp are taken
# only on their own platform.
function(quarn_package name)
  cmake_parse_arguments(P "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_${QUARN_OTHER_PLATFORM}\\.cpp$")
  list(APPEND srcs ${P_SOURCES})
  add_library(quarn_${name} STATIC ${srcs})
  target_include_directories(quarn_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(quarn_${name} PRIVATE ${QUARN_WARNINGS})
  target_link_libraries(quarn_${name} PUBLIC ${P_DEPS})
endfunction()

# quarn_test(<name> SOURCES files... DEPS targets... [LABELS labels...] [TIMEOUT s])
function(quarn_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${QUARN_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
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
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
endfunction()
