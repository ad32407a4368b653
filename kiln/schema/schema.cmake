# Model descriptors, schema and field parsing, serializers; relationships and indexes join by
# adding their .cc files here (every .cc but the settings/naming ones and the tests).
file(GLOB kiln_schema_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cc)
list(FILTER kiln_schema_sources EXCLUDE REGEX "/(settings|naming)\\.cc$|_test\\.cc$")
add_library(kiln_schema ${kiln_schema_sources})
target_link_libraries(kiln_schema PUBLIC kiln_schema_naming kiln_clause
                      PRIVATE kiln_logger platform_timeparse nlohmann_json::nlohmann_json)

file(GLOB kiln_schema_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cc)
list(FILTER kiln_schema_tests EXCLUDE REGEX "/(settings|naming)_test\\.cc$")
if(kiln_schema_tests)
  kiln_test(kiln_schema_test SOURCES ${kiln_schema_tests} LIBS kiln_schema)
endif()
