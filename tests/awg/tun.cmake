# The adapter: on Linux a TUN link in a lab against the real kernel; on
# Windows what Wine can show of the Wintun binding.
quarn_test(awg_tun_test SOURCES tun_netns_test.cpp DEPS quarn_awg quarn_netlab PLATFORMS linux LABELS netns)
quarn_test(awg_tun_windows_test SOURCES tun_windows_test.cpp DEPS quarn_awg PLATFORMS windows)
