# The permission entities Role and Policy.
add_library(internal_permissions_entities ${CMAKE_CURRENT_LIST_DIR}/roles.cc)
target_link_libraries(internal_permissions_entities PUBLIC internal_permissions internal_types kiln_schema)
