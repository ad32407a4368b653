# The schema the built migrate command leaves behind and repairs, checked from the server's catalogue.
kiln_test(migrate_schema_e2e_test
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/schema_e2e_test.cc ${CMAKE_CURRENT_LIST_DIR}/command.cc
          LIBS PostgreSQL::PostgreSQL LABEL pg)
add_dependencies(migrate_schema_e2e_test migrate)
