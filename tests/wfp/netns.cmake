# The Linux filters against the real kernel, in network namespaces (root),
# and the nftables batch and cgroup naming as data.
quarn_test(wfp_nftplan_test SOURCES nftplan_test.cpp DEPS quarn_wfp)

# The holder of the filters and the stand-in for protected and free programs.
add_executable(quarn_wfp_probe wfp_probe.cpp)
target_compile_options(quarn_wfp_probe PRIVATE ${QUARN_WARNINGS})
target_link_libraries(quarn_wfp_probe PRIVATE quarn_wfp)

quarn_test(wfp_netns_test SOURCES netns_test.cpp DEPS quarn_wfp quarn_netlab LABELS netns PLATFORMS linux)
if(TARGET wfp_netns_test)
  target_compile_definitions(wfp_netns_test PRIVATE QUARN_WFP_PROBE="$<TARGET_FILE:quarn_wfp_probe>")
  add_dependencies(wfp_netns_test quarn_wfp_probe)
endif()

quarn_benchmark(wfp_bench SOURCES wfp_bench.cpp DEPS quarn_wfp quarn_netlab)
