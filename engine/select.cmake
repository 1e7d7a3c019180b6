# SELECT with DISTINCT, ORDER BY and joins.
list(APPEND ENGINE_SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/veskdb_select.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/veskdb_sort.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/veskdb_join.cpp)

vesk_gtest(NAME select_wire_test SANDBOX
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/select_wire_test.cpp
    LIBS vesk_testsupport vesk_packet
    DEFINES VESKD_BIN="$<TARGET_FILE:veskd>")
add_dependencies(select_wire_test veskd)

vesk_gtest(NAME select_order_test SANDBOX
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/select_order_test.cpp
    LIBS vesk_testsupport vesk_packet
    DEFINES VESKD_BIN="$<TARGET_FILE:veskd>")
add_dependencies(select_order_test veskd)
