# The kiln core against a live server: opening, raw execution, queries, scanning, transactions.
kiln_test(core_pg_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/core_test.cc
          LIBS kiln_core kiln_callbacks driver_postgres_text LABEL pg)
