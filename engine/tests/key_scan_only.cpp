// Linked into a veskd that never makes a key index, so that the tests can
// hold every answer and every file byte of the index against the key scan's.
#include "key_index.h"

namespace {
const int scanOnly = (keyScanOnly = 1);
} // namespace
