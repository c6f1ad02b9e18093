quarn_test(awg_device_test SOURCES device_test.cpp DEPS quarn_awg TIMEOUT 300)
quarn_test(awg_interop_test SOURCES interop_netns_test.cpp DEPS quarn_awg PLATFORMS linux LABELS netns TIMEOUT 600)
if(NOT WIN32)
  # The server side of the tunnel for the tests that run the whole road.
  add_executable(awg_server awg_server.cpp)
  target_link_libraries(awg_server PRIVATE quarn_awg)
endif()
quarn_test(awg_transcript_test SOURCES transcript_test.cpp DEPS quarn_awg)
if(NOT WIN32)
  # Throughput against wireguard-go (root, not part of the test run).
  add_executable(awg_throughput throughput.cpp)
  target_link_libraries(awg_throughput PRIVATE quarn_awg quarn_netlab quarn_testsupport)
  target_include_directories(awg_throughput PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
