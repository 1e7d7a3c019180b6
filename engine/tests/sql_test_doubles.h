// Stand-ins for the table cache, title and debug units in tests that drive
// the SQL front end directly. The allocator counts blocks so a test can see
// every leak and every release of a block it never handed out.
#pragma once

#include <cstddef>

namespace sqltest {

size_t liveBlocks();
size_t badReleases();

} // namespace sqltest
