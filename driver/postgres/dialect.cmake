# The dialect object, its error translation and its migrator.
file(GLOB driver_postgres_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
list(FILTER driver_postgres_sources EXCLUDE REGEX "(_test|/quote|/datatype)\\.cc$")
add_library(driver_postgres ${driver_postgres_sources})
target_link_libraries(driver_postgres PUBLIC driver_postgres_text kiln_core kiln_callbacks kiln_migrator kiln_schema
                                      platform_sql platform_pgclient)
kiln_test(driver_postgres_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/postgres_test.cc LIBS driver_postgres)
