// Client library of the veskd engine: connections, administrative requests,
// queries and their result sets. All connections of a process share one
// library state (packet buffer, error text, pending result), so calls are
// made one at a time and a result is claimed before the next query.
#pragma once

#include <cstddef>

// One data row: width texts, each exactly the bytes the engine sent.
struct veskRow {
    int width;
    char **values;
    veskRow *next;
};

// Flag bits of veskField::flags.
constexpr int VESK_FIELD_NOT_NULL = 1;
constexpr int VESK_FIELD_PRIMARY_KEY = 2;

struct veskField {
    char *name;
    char *table;
    int type;   // 1 INT, 2 CHAR, 3 REAL: the engine's type codes
    int length; // as the engine reports it; the declared length for CHAR
    int flags;
    veskField *next;
};

// Owned by the caller from the moment it is returned; release with
// veskFreeResult.
struct veskResult {
    veskRow *rows;
    veskRow *rowCursor; // next row of veskFetchRow; null after the last
    veskField *fields;
    veskField *fieldCursor; // next field of veskFetchField; null after the last
    int numRows;
    int numFields;
};

// Trace bits, chosen by the words of VANDREL_DEBUG.
constexpr int VESK_TRACE_QUERY = 1;
constexpr int VESK_TRACE_API = 2;
constexpr int VESK_TRACE_MALLOC = 4;

// Text of the last failure (at most 159 characters); read it after a call
// returned -1 or a null pointer.
constexpr int VESK_ERROR_TEXT_SIZE = 160;
extern char veskErrorText[VESK_ERROR_TEXT_SIZE];

// Connection and administration. host null: the local engine over its UNIX
// socket; otherwise a dotted IPv4 address or a host name, over TCP.
int veskConnect(const char *host);
int veskSelectDB(int sock, const char *db);
int veskCreateDB(int sock, const char *db);
int veskDropDB(int sock, const char *db);
int veskReloadAcl(int sock);
int veskShutdown(int sock);
void veskClose(int sock);

const char *veskGetServerInfo();
const char *veskGetHostInfo();
int veskGetProtoInfo();

void *veskMalloc(size_t size);
void veskTrace(int bit, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Queries and result sets.
int veskQuery(int sock, const char *text);
veskResult *veskStoreResult();
char **veskFetchRow(veskResult *result);
veskField *veskFetchField(veskResult *result);
void veskFieldSeek(veskResult *result, int pos);
void veskDataSeek(veskResult *result, int pos);
veskResult *veskListDBs(int sock);
veskResult *veskListTables(int sock);
veskResult *veskListFields(int sock, const char *table);
void veskFreeResult(veskResult *result);
