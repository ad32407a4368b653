# What relationship, constraint and index parsing makes of the service's entities; kept apart
# from kiln_schema_test because it needs the entity libraries.
kiln_test(kiln_schema_entities_test
  SOURCES ${CMAKE_SOURCE_DIR}/internal/models/entities_test.cc
  LIBS internal_models internal_permissions_entities kiln_schema)
