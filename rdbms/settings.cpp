// The gateway's start-up settings, apart from start-up itself so that the
// per-client units (and their tests) need none of the listener's code.
#include "settings.h"

const char *rowid_name = "";
int transaction_open = 0;
