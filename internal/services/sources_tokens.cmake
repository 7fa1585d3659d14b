# Crypto, API-token provider and token service.
list(APPEND SERVICES_SRCS auth_provider.cpp crypto_service.cpp token_service.cpp)
list(APPEND SERVICES_TEST_SRCS crypto_service_test.cpp auth_provider_test.cpp token_service_test.cpp)
list(APPEND SERVICES_DEPS platform_base platform_encoding platform_json platform_sql platform_time
     logger models OpenSSL::Crypto)
