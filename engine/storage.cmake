# Table files and cache, binding and row codec, conditions, table commands.
set(STORAGE_SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/veskdb_file.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/veskdb_cache.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/field_value.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/veskdb_bind.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/veskdb_cond.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/veskdb_cmds.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/key_index.cpp)
list(APPEND ENGINE_SOURCES ${STORAGE_SOURCES})

# The storage units called directly, with the value constructors of the
# query-list unit replaced by small doubles; their replies go to a socket pair.
vesk_gtest(NAME storage_unit_test
    SOURCES ${STORAGE_SOURCES}
            ${CMAKE_CURRENT_SOURCE_DIR}/engine_env.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/reply.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/debug.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/debug_malloc.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/storage_doubles.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/storage_table_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/storage_cond_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/storage_cmds_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/storage_key_test.cpp
    LIBS vesk_packet vesk_testsupport)
target_include_directories(storage_unit_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})

vesk_gtest(NAME storage_wire_test SANDBOX
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/storage_wire_test.cpp
    LIBS vesk_testsupport vesk_packet
    DEFINES VESKD_BIN="$<TARGET_FILE:veskd>")
add_dependencies(storage_wire_test veskd)

# The same server without its key index: every key lookup scans the key file.
# The differential test holds every reply and file of veskd against it.
add_executable(veskd_keyscan ${CMAKE_CURRENT_SOURCE_DIR}/veskd_main.cpp
               $<TARGET_OBJECTS:engine_objs>
               ${CMAKE_CURRENT_SOURCE_DIR}/tests/key_scan_only.cpp)
target_include_directories(veskd_keyscan PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(veskd_keyscan PRIVATE vesk_packet)

vesk_gtest(NAME key_index_wire_test SANDBOX
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/key_index_wire_test.cpp
    LIBS vesk_testsupport vesk_packet
    DEFINES VESKD_BIN="$<TARGET_FILE:veskd>" VESKD_KEYSCAN_BIN="$<TARGET_FILE:veskd_keyscan>")
add_dependencies(key_index_wire_test veskd veskd_keyscan)
