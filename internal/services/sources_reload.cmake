# The control side's reload coordinator.
list(APPEND SERVICES_SRCS reload_coordinator.cpp)
list(APPEND SERVICES_TEST_SRCS reload_coordinator_test.cpp)
list(APPEND SERVICES_DEPS proto_gen platform_json platform_time logger)
