// Weak stand-ins for what the storage units call and the query-list unit
// provides. The linker takes the real definitions once that unit is built in;
// until then no statement reaches these units.
#include "vesk_proc.h"

#define WEAK __attribute__((weak))

WEAK int queryType;
WEAK int wildcardFlag;
WEAK int distinctFlag;
WEAK int querySock = -1;

WEAK Value *fillValue(const unsigned char *, int, int) { return nullptr; }
WEAK Value *nullValue() { return nullptr; }
WEAK void freeValue(Value *) {}
