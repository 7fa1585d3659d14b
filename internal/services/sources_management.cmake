# Management, filter and plugin services.
list(APPEND SERVICES_SRCS management_service.cpp filter_service.cpp plugin_service.cpp
     plugin_service_adapter.cpp)
list(APPEND SERVICES_TEST_SRCS management_service_test.cpp filter_service_test.cpp
     plugin_service_test.cpp plugin_service_adapter_test.cpp)
list(APPEND SERVICES_DEPS internal_database logger models pkg_config platform_encoding
     platform_json platform_slug platform_sql platform_text platform_tengo scripting dep_boost_json
     OpenSSL::Crypto)
