// The server's home directory and the engine's error buffer.
#include "engine_env.h"

#include <cstdarg>
#include <cstdio>

#include "debug.h"

const char *homeDir = "/usr/local/kel";

char errorBuffer[ERROR_BUFFER_SIZE];

void setErrorText(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(errorBuffer, sizeof errorBuffer, format, args);
    va_end(args);
    if (debugLevels)
        debugPrint(DEBUG_ERROR, "%s\n", errorBuffer);
}
