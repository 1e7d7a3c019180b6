# Server loop, replies, debug output and allocator.
list(APPEND ENGINE_SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/server.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/client.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/host_lookup.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/reply.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/engine_env.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/debug.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/proc_title.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/debug_malloc.cpp)

vesk_gtest(NAME core_debug_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/core_debug_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/debug.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/debug_malloc.cpp
    LIBS vesk_packet)

# Each daemon test binary runs in its own sandbox, so ctest -j runs them side by side.
foreach(t wire limits stop)
    vesk_gtest(NAME core_${t}_test SANDBOX
        SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/core_${t}_test.cpp
        LIBS vesk_testsupport vesk_packet
        DEFINES VESKD_BIN="$<TARGET_FILE:veskd>")
    add_dependencies(core_${t}_test veskd)
endforeach()
foreach(t StalledPacket TricklingPacket SilentHandshake SlowReader SlowHostLookup NonReaders
        StopLetsMadeAnswersLeave HeldServer QuietBetweenAnswers)
    vesk_gtest(NAME core_deadline_${t}_test SANDBOX
        SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/core_deadline_test.cpp
        LIBS vesk_testsupport vesk_packet
        ENV GTEST_FILTER=Deadline.${t}
        DEFINES VESKD_BIN="$<TARGET_FILE:veskd>")
    add_dependencies(core_deadline_${t}_test veskd)
endforeach()
