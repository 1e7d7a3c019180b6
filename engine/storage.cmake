# Table files and cache, binding and row codec, conditions, table commands.
set(STORAGE_SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/veskdb_table.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/veskdb_bind.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/veskdb_cond.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/veskdb_cmds.cpp)
list(APPEND ENGINE_SOURCES ${STORAGE_SOURCES})

# The storage units called directly, with the query-list and server entry
# points they use replaced by small doubles; their replies go to a socket pair.
vesk_gtest(NAME storage_unit_test
    SOURCES ${STORAGE_SOURCES}
            ${CMAKE_CURRENT_SOURCE_DIR}/reply.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/debug.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/debug_malloc.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/storage_doubles.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/storage_table_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/storage_cond_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/storage_cmds_test.cpp
    LIBS vesk_packet vesk_testsupport)
target_include_directories(storage_unit_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})

vesk_gtest(NAME storage_wire_test SANDBOX
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/storage_wire_test.cpp
    LIBS vesk_testsupport vesk_packet
    DEFINES VESKD_BIN="$<TARGET_FILE:veskd>")
add_dependencies(storage_wire_test veskd)
