# Libraries of the Windows build (included by Deps.cmake).
if(NOT QUARN_WIN_DEPS OR NOT EXISTS ${QUARN_WIN_DEPS}/.done)
  message(FATAL_ERROR "QUARN_WIN_DEPS (\"${QUARN_WIN_DEPS}\") is not a finished prefix: "
                      "pass -DQUARN_WIN_DEPS=$(scripts/setup-windows.sh)")
endif()
set(OPENSSL_USE_STATIC_LIBS TRUE)

# Header-only libraries: Debian's headers through a folder of their own, since
# adding /usr/include would put glibc's headers in front of mingw's.
set(QUARN_HEADER_DIR ${CMAKE_BINARY_DIR}/linux-headers/include)
file(MAKE_DIRECTORY ${QUARN_HEADER_DIR})
# find_path and find_file look there too.
list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_BINARY_DIR}/linux-headers)
foreach(h nlohmann date stb)
  if(EXISTS /usr/include/${h} AND NOT EXISTS ${QUARN_HEADER_DIR}/${h})
    file(CREATE_LINK /usr/include/${h} ${QUARN_HEADER_DIR}/${h} SYMBOLIC)
  endif()
endforeach()

# find_package(nlohmann_json) and find_package(date) answer with targets on
# those headers.
set(redirects ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR})
set(json_version 3)
file(GLOB json_headers ${QUARN_HEADER_DIR}/nlohmann/json.hpp ${QUARN_HEADER_DIR}/nlohmann/detail/abi_macros.hpp)
foreach(f ${json_headers})
  file(STRINGS ${f} vlines REGEX "#define NLOHMANN_JSON_VERSION_(MAJOR|MINOR|PATCH) +[0-9]+")
  if(vlines)
    set(parts "")
    foreach(l ${vlines})
      string(REGEX MATCH "VERSION_[A-Z]+ +([0-9]+)" unused "${l}")
      list(APPEND parts ${CMAKE_MATCH_1})
    endforeach()
    list(JOIN parts "." json_version)
  endif()
endforeach()
foreach(pkg nlohmann_json date)
  string(TOLOWER ${pkg} lower)
  if(pkg STREQUAL "nlohmann_json")
    set(version ${json_version})
    set(target nlohmann_json::nlohmann_json)
  else()
    set(version 3.0)
    set(target date::date)
  endif()
  file(WRITE ${redirects}/${lower}-config.cmake
    "if(NOT TARGET ${target})\n"
    "  add_library(${target} INTERFACE IMPORTED)\n"
    "  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES \"${QUARN_HEADER_DIR}\")\n"
    "endif()\n")
  file(WRITE ${redirects}/${lower}-config-version.cmake
    "set(PACKAGE_VERSION ${version})\n"
    "set(PACKAGE_VERSION_COMPATIBLE TRUE)\n"
    "if(PACKAGE_FIND_VERSION AND PACKAGE_VERSION VERSION_LESS PACKAGE_FIND_VERSION)\n"
    "  set(PACKAGE_VERSION_COMPATIBLE FALSE)\n"
    "endif()\n")
endforeach()
