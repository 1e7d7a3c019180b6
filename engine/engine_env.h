// What every engine unit may read, whatever its level: the server's home
// directory and the text of the engine's last failure.
#pragma once

constexpr int ERROR_BUFFER_SIZE = 200;

// The server's home: the databases lie in homeDir/veskdb, the access file and
// the PID file in homeDir itself.
extern const char *homeDir;

// The engine's last failure, without a newline: an operation that fails
// leaves its message here and returns -1, and the caller sends it.
extern char errorBuffer[ERROR_BUFFER_SIZE];

// Writes a failure text into errorBuffer (cut to fit) and, at the error
// debug level, a copy of it with a newline.
void setErrorText(const char *format, ...) __attribute__((format(printf, 1, 2)));
