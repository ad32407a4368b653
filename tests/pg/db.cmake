# The service's database module against a live server.
kiln_test(internal_db_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/db_test.cc LIBS internal_db internal_models_db LABEL pg)
