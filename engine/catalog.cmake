# Catalog listings, database create/drop and the access-control file.

vesk_gtest(NAME acl_test SANDBOX
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/acl.cpp ${CMAKE_CURRENT_SOURCE_DIR}/packet_io.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/reply.cpp ${CMAKE_CURRENT_SOURCE_DIR}/debug.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/engine_env.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/acl_test.cpp
    LIBS vesk_testsupport vesk_fdio)
target_include_directories(acl_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})

list(APPEND ENGINE_SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/acl.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/catalog.cpp)

vesk_gtest(NAME catalog_wire_test SANDBOX ETC ${CMAKE_CURRENT_SOURCE_DIR}/tests/catalog_etc
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/catalog_wire_test.cpp
    LIBS vesk_testsupport vesk_packet
    DEFINES VESKD_BIN="$<TARGET_FILE:veskd>")
add_dependencies(catalog_wire_test veskd)
