# QUARN_SANITIZE: sanitizers that every target of the tree is compiled and
# linked with, as a comma-separated list for -fsanitize= (scripts/test-sanitize.sh
# builds its tree with "address,undefined,float-cast-overflow"). Every report
# ends the process with a failure; frame pointers stay in for complete stacks,
# and the standard library checks its own preconditions (indexes,
# std::expected access).
set(QUARN_SANITIZE "" CACHE STRING "Sanitizers for every target (for example address,undefined); empty for none")
if(QUARN_SANITIZE)
  if(WIN32)
    message(FATAL_ERROR "QUARN_SANITIZE is for the Linux build")
  endif()
  add_compile_options(-fsanitize=${QUARN_SANITIZE} -fno-sanitize-recover=all
    -fno-omit-frame-pointer -fno-optimize-sibling-calls -D_GLIBCXX_ASSERTIONS)
  add_link_options(-fsanitize=${QUARN_SANITIZE} -fno-sanitize-recover=all)
  # GCC links each runtime as a shared library of its own by default, and then
  # UndefinedBehaviorSanitizer ignores log_path and writes its reports to
  # standard error, where the output of a child program may go unread. Linked
  # statically, every runtime honours log_path.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    if(QUARN_SANITIZE MATCHES "address")
      add_link_options(-static-libasan)
    endif()
    if(QUARN_SANITIZE MATCHES "undefined")
      add_link_options(-static-libubsan)
    endif()
  endif()
  message(STATUS "Sanitizers: ${QUARN_SANITIZE}")
endif()
