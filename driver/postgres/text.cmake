# Quoting, placeholders and the column-type mapping: pure text, no server needed.
add_library(driver_postgres_text ${CMAKE_CURRENT_LIST_DIR}/quote.cc ${CMAKE_CURRENT_LIST_DIR}/datatype.cc)
target_link_libraries(driver_postgres_text PUBLIC kiln_clause platform_base PRIVATE kiln_utils)

kiln_test(driver_postgres_text_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/quote_test.cc ${CMAKE_CURRENT_LIST_DIR}/datatype_test.cc
  LIBS driver_postgres_text)
