# The built migrate command, run as a subprocess against the test server.
kiln_test(migrate_e2e_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/e2e_test.cc LIBS platform_base PostgreSQL::PostgreSQL
          LABEL pg)
add_dependencies(migrate_e2e_test migrate)
