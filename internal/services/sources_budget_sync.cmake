# Budget synchronisation of an edge: spending published on "budget.sync".
list(APPEND SERVICES_SRCS budget_sync_handler.cpp)
list(APPEND SERVICES_TEST_SRCS budget_sync_handler_test.cpp)
list(APPEND SERVICES_DEPS pkg_eventbridge)
set_source_files_properties(budget_sync_handler.cpp budget_sync_handler_test.cpp
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
