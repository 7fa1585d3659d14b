# Gateway service, its adapter for the proxy, budgets, analytics, model
# routers and the service container.
set(gateway_srcs database_gateway_service.cpp gateway_service_adapter.cpp plugin_manager.cpp
    budget_service.cpp budget_charge_queue.cpp model_router_service.cpp model_router_handler.cpp
    tool_operation_caller.cpp
    analytics_service.cpp service_container.cpp budget_service_adapter.cpp)
set(gateway_tests gateway_service_adapter_test.cpp budget_service_test.cpp
    model_router_service_test.cpp analytics_service_test.cpp service_container_test.cpp)
# Files still being written are built only where PONTREL_GW_WIP is set.
set(gateway_wip_srcs)
set(gateway_wip_tests)
if(PONTREL_GW_WIP)
  list(APPEND gateway_srcs ${gateway_wip_srcs})
  list(APPEND gateway_tests ${gateway_wip_tests})
endif()
list(APPEND SERVICES_SRCS ${gateway_srcs})
list(APPEND SERVICES_TEST_SRCS ${gateway_tests})
list(APPEND SERVICES_DEPS internal_database services logger models platform_base
     platform_encoding platform_json platform_sql platform_text platform_time platform_http internal_config OpenSSL::Crypto
     plugins proto_services universalclient)
