// Queries, the rows and field descriptions of their answers, the result
// handles built from them, and the catalog lists.
#include "vesk_state.h"

#include "packet_io.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

namespace {

// Every value of a row packet takes at least the two bytes "0:", so a wider
// header cannot describe a real row.
constexpr int MAX_ROW_WIDTH = MAX_PACKET_LEN / 2;
// buildFieldList indexes v[0] to v[5] without a check, so the rows it gets must have been read
// with this width.
constexpr int FIELD_ROW_WIDTH = 6;

void traceMalloc(const char *what, const void *block, size_t size) {
    veskTrace(VESK_TRACE_MALLOC, "%s - malloc @ %" PRIXPTR " of %d\n", what,
              reinterpret_cast<uintptr_t>(block), static_cast<int>(size));
}

// Accepts an empty list and rows that were only partly parsed: their unfilled values are null,
// which free ignores. The successor is saved first because the row is gone by the time the loop
// moves on.
void freeRowList(veskRow *row) {
    while (row) {
        veskRow *next = row->next;
        for (int i = 0; i < row->width; ++i)
            free(row->values[i]);
        free(row->values);
        veskTrace(VESK_TRACE_MALLOC, "Query data row - free @ %" PRIXPTR "\n",
                  reinterpret_cast<uintptr_t>(row));
        free(row);
        row = next;
    }
}

void freeFieldList(veskField *field) {
    while (field) {
        veskField *next = field->next;
        free(field->table);
        free(field->name);
        veskTrace(VESK_TRACE_MALLOC, "Field List Entry- free @ %" PRIXPTR "\n",
                  reinterpret_cast<uintptr_t>(field));
        free(field);
        field = next;
    }
}

// Both pending lists hold raw rows, since field descriptions arrive as ordinary row packets and
// become veskField entries only in veskStoreResult or veskListFields. That is why freeRowList
// serves for both.
void dropPending() {
    freeRowList(veskState.pendingRows);
    freeRowList(veskState.pendingFields);
    veskState.pendingRows = veskState.pendingFields = nullptr;
    veskState.rowCount = veskState.fieldCount = 0;
}

char *copyText(const char *text) {
    size_t len = strlen(text);
    char *copy = static_cast<char *>(veskMalloc(len + 1));
    if (copy)
        memcpy(copy, text, len + 1);
    return copy;
}

// The caller owns the row and has to link or free it. Null means that nothing was left allocated.
veskRow *newRow(int width) {
    auto *row = static_cast<veskRow *>(veskMalloc(sizeof(veskRow)));
    if (!row)
        return nullptr;
    row->width = width;
    row->next = nullptr;
    row->values = static_cast<char **>(veskMalloc(sizeof(char *) * static_cast<size_t>(width)));
    if (!row->values) {
        free(row);
        return nullptr;
    }
    // parseRow may stop halfway, and freeRowList then frees every slot up to width, so the
    // unfilled ones must be null.
    memset(row->values, 0, sizeof(char *) * static_cast<size_t>(width));
    traceMalloc("Query data row", row, sizeof(veskRow));
    return row;
}

// Both texts are copied, so the field stays valid after the row it was built from has been freed.
veskField *newField(const char *table, const char *name, int type, int length, int flags) {
    auto *field = static_cast<veskField *>(veskMalloc(sizeof(veskField)));
    if (!field)
        return nullptr;
    *field = veskField{copyText(name), copyText(table), type, length, flags, nullptr};
    // One copy may have succeeded. next is already null, so freeFieldList releases just this entry
    // and whichever text it has.
    if (!field->name || !field->table) {
        freeFieldList(field);
        return nullptr;
    }
    traceMalloc("Field List Entry", field, sizeof(veskField));
    return field;
}

// The handle starts with null lists and zero counts, so veskFreeResult can take it at any stage of
// being filled.
veskResult *newResult() {
    auto *result = static_cast<veskResult *>(veskMalloc(sizeof(veskResult)));
    if (!result) {
        veskSetError("Out of memory");
        return nullptr;
    }
    *result = veskResult{};
    traceMalloc("Result Handle", result, sizeof(veskResult));
    return result;
}

// Field-description rows (table, name, type, length, not null, key) to
// fields; null with the error text set when memory runs out.
veskField *buildFieldList(const veskRow *row, bool *failed) {
    veskField *first = nullptr;
    // tail points at the link to fill next, first the head and then the last field's next, so
    // fields keep the order of their rows without a special case for the first.
    veskField **tail = &first;
    *failed = false;
    for (; row; row = row->next) {
        char **v = row->values;
        int flags = (v[4][0] == 'Y' ? VESK_FIELD_NOT_NULL : 0) |
                    (v[5][0] == 'Y' ? VESK_FIELD_PRIMARY_KEY : 0);
        veskField *field = newField(v[0], v[1], veskDecimal(v[2]), veskDecimal(v[3]), flags);
        if (!field) {
            // Fields built so far are released here, so the caller has only its own handle and
            // rows to clean up. The flag is needed because an empty row list also returns null,
            // without being an error.
            freeFieldList(first);
            veskSetError("Out of memory");
            *failed = true;
            return nullptr;
        }
        *tail = field;
        tail = &field->next;
    }
    return first;
}

// Splits the row packet in packetBuf (len bytes) into the row's counted
// strings. A length without its ':' or one that runs past the packet is a
// malformed row: -1; a failed allocation: -2.
int parseRow(int len, veskRow *row) {
    const char *p = packetBuf;
    const char *end = packetBuf + len;
    // For a width of 2, "3:abc0:" gives "abc" and then an empty string: the first length is 3, p
    // moves past the c to the 0, and the second value ends exactly at the packet's end. With one
    // value too few, p equals end, memchr searches zero bytes and the row is refused.
    for (int i = 0; i < row->width; ++i) {
        int n = veskDecimal(p);
        const char *colon = static_cast<const char *>(memchr(p, ':', static_cast<size_t>(end - p)));
        // The length is compared with the bytes left after the colon before anything is allocated
        // or copied, so a false length cannot make memcpy read past the packet.
        if (!colon || n < 0 || n > end - (colon + 1))
            return -1;
        char *value = static_cast<char *>(veskMalloc(static_cast<size_t>(n) + 1));
        if (!value)
            return -2;
        memcpy(value, colon + 1, static_cast<size_t>(n));
        value[n] = '\0';
        row->values[i] = value;
        p = colon + 1 + n;
    }
    return 0;
}

void dropReadList() {
    freeRowList(veskState.readList);
    veskState.readList = nullptr;
}

// The rest of the answer is still in the stream, so the connection cannot
// be used any more.
int abandonRead(int sock, const char *text) {
    dropReadList();
    // veskLostServer sets an error text of its own, so the specific reason has to be written after
    // it.
    veskLostServer(sock);
    veskSetError("%s", text);
    return -1;
}

// Reads row packets of rowWidth values into readList up to the end reply.
// Their number, or -1 with readList left empty.
int veskReadRows(int sock) {
    int count = 0;
    veskRow **tail = &veskState.readList;
    for (;;) {
        int len = veskRecvPacket(sock);
        if (len <= 0) {
            dropReadList();
            return veskLostServer(sock);
        }
        int code = veskReplyCode();
        if (code == REPLY_END)
            return count;
        // An error reply ends the answer, so unlike in abandonRead the connection is kept open.
        if (code == REPLY_ERROR) {
            dropReadList();
            veskReplyError("Unknown Vesk error");
            return -1;
        }
        ++count;
        veskRow *row = newRow(veskState.rowWidth);
        if (!row)
            return abandonRead(sock, "Out of memory");
        *tail = row;
        tail = &row->next;
        // The row is already linked into readList, so when parsing fails dropReadList also frees
        // the values it had received.
        int parsed = parseRow(len, row);
        if (parsed == -1)
            return abandonRead(sock, "Bad packet received from server");
        if (parsed < 0)
            return abandonRead(sock, "Out of memory");
    }
}

// Handle of a catalog list: sends the request and reads rows of width
// values into it.
veskResult *listRequest(int sock, int code, const char *arg, int width) {
    // Allocating the handle before sending means that running out of memory here leaves no unread
    // answer in the stream. The pending result of an earlier query is not touched.
    veskResult *result = newResult();
    if (!result)
        return nullptr;
    if (veskSendRequest(sock, code, arg) < 0) {
        veskFreeResult(result);
        return nullptr;
    }
    veskState.rowWidth = width;
    int count = veskReadRows(sock);
    if (count < 0) {
        veskFreeResult(result);
        return nullptr;
    }
    result->rows = veskState.readList;
    result->numRows = count;
    // The rows now belong to the handle; the next veskReadRows must find the list empty.
    veskState.readList = nullptr;
    return result;
}

// A list of names with its one CHAR column.
veskResult *nameList(int sock, int code, const char *column) {
    veskResult *result = listRequest(sock, code, nullptr, 1);
    if (!result)
        return nullptr;
    result->fields = newField("Vesk Catalog", column, 2, 20, 0);
    if (!result->fields) {
        veskFreeResult(result);
        // Set after the handle has been freed, as the last step, because newField reports failure
        // only by returning null.
        veskSetError("Out of memory");
        return nullptr;
    }
    result->numFields = 1;
    result->rowCursor = result->rows;
    result->fieldCursor = result->fields;
    return result;
}

// Counts from 0: in a list of three, 2 gives the third entry and 3 gives null. A negative pos runs
// through the whole list and also gives null, so the next fetch reports the end.
template <typename T> T *stepForward(T *first, int pos) {
    T *at = first;
    for (int i = 0; at && (pos < 0 || i < pos); ++i)
        at = at->next;
    return at;
}

} // namespace

// Returns 0 both for a statement without rows and for one whose rows are now pending for
// veskStoreResult. An answer with rows consists of two row lists, the data first and then the
// field descriptions, and both must be read to leave the stream at the start of the next reply.
int veskQuery(int sock, const char *text) {
    if (!text)
        text = "";
    veskTrace(VESK_TRACE_QUERY, "Query = \"%s\"\n", text);
    veskErrorText[0] = '\0';
    // An unclaimed result must never pass for the answer to this statement,
    // not even when the statement cannot be sent.
    dropPending();
    if (veskSocketLost(sock))
        return -1;
    veskSetSocket(sock);
    if (veskSendRequest(sock, CMD_QUERY, text) < 0 || veskReadReply(sock) < 0)
        return -1;
    if (veskReplyCode() == REPLY_ERROR) {
        veskReplyError("Unknown VESK error");
        return -1;
    }
    veskState.rowWidth = 0;
    // The width has to be taken from packetBuf now, as reading the first row overwrites it. No
    // colon, or a width of 0 or less, means that no rows follow.
    const char *colon = strchr(packetBuf, ':');
    if (!colon)
        return 0;
    int width = veskDecimal(colon + 1);
    if (width <= 0)
        return 0;
    if (width > MAX_ROW_WIDTH)
        return abandonRead(sock, "Bad packet received from server");
    veskState.rowWidth = width;
    int rows = veskReadRows(sock);
    if (rows < 0)
        return -1;
    // The data rows are moved out before the second read, which builds its list in readList too.
    // If that read fails, dropPending releases them.
    veskState.pendingRows = veskState.readList;
    veskState.rowCount = rows;
    veskState.readList = nullptr;
    veskState.rowWidth = FIELD_ROW_WIDTH;
    int fields = veskReadRows(sock);
    if (fields < 0) {
        dropPending();
        return -1;
    }
    veskState.pendingFields = veskState.readList;
    veskState.fieldCount = fields;
    veskState.readList = nullptr;
    return 0;
}

// Hands the pending result to the caller, who frees it with veskFreeResult. A second call returns
// null, as does a query without a result set, while a query that matched no rows still gives a
// handle with its fields. When memory runs out the pending lists stay in place.
veskResult *veskStoreResult() {
    if (!veskState.pendingRows && !veskState.pendingFields)
        return nullptr;
    veskResult *result = newResult();
    if (!result)
        return nullptr;
    bool failed = false;
    result->fields = buildFieldList(veskState.pendingFields, &failed);
    if (failed) {
        free(result);
        return nullptr;
    }
    result->rows = veskState.pendingRows;
    result->numRows = veskState.rowCount;
    result->numFields = veskState.fieldCount;
    result->rowCursor = result->rows;
    result->fieldCursor = result->fields;
    // The handle owns the data rows from here on. Clearing the pointer first makes dropPending
    // free just the field rows, which have been copied, and reset the counts.
    veskState.pendingRows = nullptr;
    dropPending();
    return result;
}

// The returned array still belongs to the handle and is valid until veskFreeResult. Null marks the
// end of the rows.
char **veskFetchRow(veskResult *result) {
    if (!result || !result->rowCursor)
        return nullptr;
    veskRow *row = result->rowCursor;
    result->rowCursor = row->next;
    return row->values;
}

veskField *veskFetchField(veskResult *result) {
    if (!result || !result->fieldCursor)
        return nullptr;
    veskField *field = result->fieldCursor;
    result->fieldCursor = field->next;
    return field;
}

void veskFieldSeek(veskResult *result, int pos) {
    veskTrace(VESK_TRACE_API, "veskFieldSeek() pos = \n");
    if (result)
        result->fieldCursor = stepForward(result->fields, pos);
}

void veskDataSeek(veskResult *result, int pos) {
    veskTrace(VESK_TRACE_API, "veskDataSeek() pos = \n");
    if (result)
        result->rowCursor = stepForward(result->rows, pos);
}

veskResult *veskListDBs(int sock) {
    veskTrace(VESK_TRACE_API, "veskListDBs(%d)\n", sock);
    return nameList(sock, CMD_DB_LIST, "Database");
}

veskResult *veskListTables(int sock) {
    veskTrace(VESK_TRACE_API, "veskListTables(%d)\n", sock);
    return nameList(sock, CMD_TABLE_LIST, "Table");
}

veskResult *veskListFields(int sock, const char *table) {
    if (!table)
        table = "";
    veskTrace(VESK_TRACE_API, "veskListFields(%d,%s)\n", sock, table);
    veskResult *result = listRequest(sock, CMD_FIELD_LIST, table, FIELD_ROW_WIDTH);
    if (!result)
        return nullptr;
    bool failed = false;
    result->fields = buildFieldList(result->rows, &failed);
    // The fields hold copies of the texts, so the rows can go whether or not building succeeded.
    // The pointer is cleared because veskFreeResult would otherwise free them again.
    freeRowList(result->rows);
    result->rows = nullptr;
    if (failed) {
        veskFreeResult(result);
        return nullptr;
    }
    // Each row described one field: a table of four columns arrives as four rows and ends as
    // numFields 4 and numRows 0.
    result->numFields = result->numRows;
    result->numRows = 0;
    result->fieldCursor = result->fields;
    return result;
}

// Rows and fields handed out by the fetch functions are freed along with the handle, so callers
// must have finished with them.
void veskFreeResult(veskResult *result) {
    if (!result)
        return;
    freeRowList(result->rows);
    freeFieldList(result->fields);
    veskTrace(VESK_TRACE_MALLOC, "Result Handle - Free @ %" PRIXPTR "\n",
              reinterpret_cast<uintptr_t>(result));
    free(result);
}
