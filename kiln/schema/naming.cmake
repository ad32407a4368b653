# Settings strings and the naming strategy.
add_library(kiln_schema_naming ${CMAKE_CURRENT_LIST_DIR}/settings.cc ${CMAKE_CURRENT_LIST_DIR}/naming.cc)
target_link_libraries(kiln_schema_naming PUBLIC platform_base PRIVATE kiln_utils platform_inflection OpenSSL::Crypto)
kiln_test(kiln_schema_naming_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cc ${CMAKE_CURRENT_LIST_DIR}/naming_test.cc
  LIBS kiln_schema_naming)
