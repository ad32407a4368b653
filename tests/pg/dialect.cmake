# The PostgreSQL dialect against a live server: opening, time zone, savepoints, error translation.
kiln_test(dialect_pg_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dialect_test.cc LIBS driver_postgres LABEL pg)
