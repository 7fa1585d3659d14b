# The edge side: the snapshot applier and the token-validating gateway
# service of an edge.
list(APPEND SERVICES_SRCS edge_sync_service.cpp hybrid_gateway_service.cpp hub_spoke_container.cpp)
list(APPEND SERVICES_TEST_SRCS edge_sync_service_test.cpp hybrid_gateway_service_test.cpp)
list(APPEND SERVICES_DEPS proto_gen internal_providers)
# Their helpers have names of their own; they compile alone.
set_source_files_properties(edge_sync_service.cpp edge_sync_service_test.cpp hybrid_gateway_service.cpp
                            hub_spoke_container.cpp hybrid_gateway_service_test.cpp
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
