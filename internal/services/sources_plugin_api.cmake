# The management service that plugin processes call back into.
list(APPEND SERVICES_SRCS pontrel_management_server.cpp)
list(APPEND SERVICES_DEPS proto_services proto_gen platform_time dep_grpc)
# Its helpers have names of their own; it compiles alone.
set_source_files_properties(pontrel_management_server.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

# Alone (TIMEOUT), since it starts the test plugin executable, which calls
# the service back through its broker.
pontrel_test(plugin_api_test
  SRCS pontrel_management_server_test.cpp test_database.cpp
  DEPS internal_services internal_database plugins platform_sql proto_services proto_gen
       dep_boost_json dep_grpc TIMEOUT 300)
if(TARGET plugin_api_test)
  add_dependencies(plugin_api_test fake_plugin)
  target_compile_definitions(plugin_api_test PRIVATE FAKE_PLUGIN_PATH="$<TARGET_FILE:fake_plugin>")
endif()
