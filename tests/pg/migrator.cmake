# The PostgreSQL migrator's statement texts (dry run, no server), its catalogue answers and the
# migration against a live server.
kiln_test(driver_postgres_migrator_test SOURCES ${CMAKE_SOURCE_DIR}/driver/postgres/migrator_test.cc
          LIBS driver_postgres)
kiln_test(migrator_pg_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/migrator_test.cc
          LIBS driver_postgres internal_models internal_permissions_entities PostgreSQL::PostgreSQL LABEL pg)
kiln_test(catalogue_pg_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/catalogue_test.cc
          LIBS driver_postgres PostgreSQL::PostgreSQL LABEL pg)
