// A cursor of a per-client process: state of the last command, its column
// descriptors, its texts and the record buffer of omra mode.
#pragma once

#include "tevtcp.h"

enum CursorState {
    AC_RESULT = 1,
    AC_DONE = 2,
    AC_ERROR = 3,
    AC_RESET = 4,
    AC_REFUSED = 5,
};

struct FieldDesc {
    char *value;
    int type; // 0 ends the array
    int width;
    int flag;
    int length;
    int scale;
    char name[32];
};

struct SqlCursor {
    int IOD; // client socket of omra mode
    int CU;
    int AC;
    int PR;
    int FI;
    int SQLERR;
    FieldDesc *desc;
    char msgtext[256];
    char errtext[256];
    TevRecord recbuf;
    int dbsock;
};
