# The deletion time stamp and its soft-delete clauses.
add_library(kiln_soft_delete ${CMAKE_CURRENT_LIST_DIR}/soft_delete.cc)
target_link_libraries(kiln_soft_delete PUBLIC kiln_schema kiln_clause PRIVATE kiln_core platform_timeparse
                      nlohmann_json::nlohmann_json)
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/soft_delete_test.cc)
  kiln_test(kiln_soft_delete_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/soft_delete_test.cc LIBS kiln_soft_delete kiln_core kiln_callbacks driver_postgres_text)
endif()
