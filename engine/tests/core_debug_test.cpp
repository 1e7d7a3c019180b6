// Debug words, trace lines and the tracking allocator, called directly.
#include "debug.h"
#include "debug_malloc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

static const char veskUnit[] = "core_debug_test";

TEST(DebugMalloc, BlocksAreZeroFilled) {
    debugLevels = 0;
    auto *p = static_cast<unsigned char *>(VESK_MALLOC(4096));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0);
    VESK_FREE(p);
}

} // namespace
