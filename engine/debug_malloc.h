// The engine's allocator: zero-filled blocks, a trap for absurd sizes and,
// under the "malloc" debug word, block tracking with a release quarantine
// that catches double releases and a leak report at shutdown.
#pragma once

#include <cstddef>

enum { BLOCK_MALLOC = 1, BLOCK_MMAP = 2 };
enum { BLOCK_LIVE = 1, BLOCK_RELEASED = 2 };

constexpr size_t HUGE_ALLOC_LIMIT = 1000000;
constexpr int QUARANTINE_WALKS = 500;

void *debugMalloc(size_t size, const char *file, int line);
void debugFree(void *block, const char *file, int line);
void reportLeaks(int tag);

// Each unit names itself once: static const char veskUnit[] = "vesk_proc";
#define VESK_MALLOC(size) debugMalloc((size), veskUnit, __LINE__)
#define VESK_FREE(block) debugFree((block), veskUnit, __LINE__)
