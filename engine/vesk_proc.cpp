// The lists of one parsed statement, their builders, and the dispatch to the
// statement operations.
#include "vesk_proc.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "acl.h"
#include "debug.h"
#include "debug_malloc.h"
#include "engine_env.h"
#include "proc_title.h"
#include "reply.h"
#include "vesk_lex.h"
#include "veskdb_cache.h"
#include "veskdb_cmds.h"
#include "veskdb_select.h"

static const char veskUnit[] = "vesk_proc";

// These lists and flags describe the one statement being worked on. The veskAdd functions fill the
// lists, veskProcessQuery hands them to the operation, and veskClean frees them, so two statements
// can never be in progress at once.
QueryList<TableRef> tableList;
QueryList<FieldDef> fieldList;
// The field that received the latest value, or null before the first one. It points into fieldList
// and owns nothing.
FieldDef *fieldValueCursor = nullptr;
QueryList<Cond> condList;
QueryList<OrderItem> orderList;

int queryType = 0;
int wildcardFlag = 0;
int distinctFlag = 0;
int havePrimaryKey = 0;
const char *currentDB = nullptr;

char *charLengthText = nullptr;
int notNullFlag = 0;
int primaryKeyFlag = 0;

namespace {

// A CHAR(n) column whose row record (active byte, has-value byte and n bytes)
// could not fit the 262144-byte read-ahead window can never be stored; it is
// refused before the length reaches any allocation.
constexpr long long CHAR_LENGTH_LIMIT = 262144 - 2;

// No constructor runs. The builders set only some members and count on VESK_MALLOC for zeroed
// memory, for instance for next, for flags and for the table of an unqualified name.
template <typename T> T *newRecord() {
    return static_cast<T *>(VESK_MALLOC(sizeof(T)));
}

// The tail pointer saves walking the list and keeps the items in the order of the statement. The
// item's next must be null already, and the list owns the item from here on.
template <typename T> void append(QueryList<T> &list, T *item) {
    if (list.tail != nullptr)
        list.tail->next = item;
    else
        list.head = item;
    list.tail = item;
}

// Copies at most max characters of src, so the name always ends inside dst.
void copyName(char *dst, const char *src, size_t max) {
    // dst needs room for max + 1 bytes, since the NUL goes behind up to max characters. strnlen
    // stops at max and does not read further into a longer src.
    size_t n = strnlen(src, max);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Stored names hold 19 characters: every name that is compared with a stored
// one is cut the same way, so a longer name still finds its field.
void cutName(char *dst, const char *src) {
    copyName(dst, src, NAME_LEN - 1);
}

// The decimal text as a 32-bit integer; values beyond the range become the
// nearest limit.
long long readDecimal(const char *text) {
    // strtoll stops at its own limits, so even 12345678901234567890 arrives here as a large
    // positive number and ends up as 2147483647. Text without digits gives 0.
    long long v = strtoll(text, nullptr, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return v;
}

Value *newValue(int type, int length) {
    Value *v = newRecord<Value>();
    if (v == nullptr)
        return nullptr;
    v->type = type;
    v->literalLength = length;
    return v;
}

// Decodes the characters between the quotes of a string literal of length
// characters as written.
char *decodeString(const char *text, int length) {
    // The length counts both quotes: 'ab' has length 4 and leaves 2 characters, '' leaves none.
    // Decoding never makes the text longer, because an escape turns two characters into one, so
    // inner + 1 bytes are enough.
    int inner = length > 2 ? length - 2 : 0;
    char *out = static_cast<char *>(VESK_MALLOC(static_cast<size_t>(inner) + 1));
    if (out == nullptr)
        return nullptr;
    const char *p = text + 1;
    const char *end = p + inner;
    char *o = out;
    while (p < end) {
        // A backslash that is the last character before the closing quote has nothing to escape
        // and is copied as it stands. The test on p + 1 keeps the quote from being taken into the
        // text.
        if (*p == '\\' && p + 1 < end) {
            *o++ = static_cast<char>(unescapeChar(static_cast<unsigned char>(p[1])));
            p += 2;
        } else {
            *o++ = *p++;
        }
    }
    *o = '\0';
    return out;
}

// Next is read before the item is freed. Record types with a value member, such as FieldDef and
// Cond, have that value freed first; the check is made at compile time, so the same code serves
// lists without one. Clearing head and tail makes a second call harmless.
template <typename T> void releaseList(QueryList<T> &list) {
    for (T *item = list.head; item != nullptr;) {
        T *next = item->next;
        if constexpr (requires { item->value; })
            freeValue(item->value);
        VESK_FREE(item);
        item = next;
    }
    list.head = nullptr;
    list.tail = nullptr;
}

const char *singleTable() {
    return tableList.head != nullptr ? tableList.head->name : "";
}

// How one kind of statement is run: type is compared with queryType, needs is the access right
// asked for beforehand, and run returns a negative number when it failed and left its message in
// errorBuffer.
struct StatementOp {
    int type;
    const char *title;
    int needs;
    int (*run)(int sock);
};

// The lambdas capture nothing, which is what lets them be plain function pointers. They read the
// statement's lists when called, not when this table is set up.
const StatementOp statementOps[] = {
    {CREATE, "Q=Create", ACCESS_WRITE,
     [](int sock) { return veskCreate(sock, singleTable(), fieldList.head, currentDB); }},
    {DROP, "Q=Drop", ACCESS_WRITE,
     [](int sock) { return veskDrop(sock, singleTable(), currentDB); }},
    {INSERT, "Q=Insert", ACCESS_WRITE,
     [](int sock) { return veskInsert(sock, singleTable(), fieldList.head, currentDB); }},
    {DELETE, "Q=Delete", ACCESS_WRITE,
     [](int sock) { return veskDelete(sock, singleTable(), condList.head, currentDB); }},
    {SELECT, "Q=Select", ACCESS_READ,
     [](int sock) {
         // The list in use becomes the query's, so that the cleanup frees
         // exactly the entries that exist, expanded ones included.
         int rc = veskSelect(sock, tableList.head, &fieldList.head, condList.head, orderList.head,
                             currentDB, wildcardFlag, distinctFlag);
         // veskSelect gets the address of the head and may put another list there, which leaves
         // the old tail pointing at an entry that is no longer part of it. Walking from the head
         // makes the pair agree again.
         fieldList.tail = fieldList.head;
         while (fieldList.tail && fieldList.tail->next)
             fieldList.tail = fieldList.tail->next;
         return rc;
     }},
    {UPDATE, "Q=Update", ACCESS_WRITE,
     [](int sock) {
         return veskUpdate(sock, singleTable(), fieldList.head, condList.head, currentDB);
     }},
};

} // namespace

// The scanner must have the text before yyparse asks it for the first token.
void veskParseQuery(const char *query, int sock) {
    VESK_TRACE("veskParseQuery()");
    initScanner(query);
    yyparse(sock);
}

// Only the pointer is kept, so the string must stay valid for as long as it is the current
// database.
void setCurrentDB(const char *db) {
    currentDB = db;
}

// Runs the parsed statement after two checks, a current database and the access right, each of
// which answers with its own error. When queryType matches no entry, as with the 0 left by
// veskClean, nothing is run and nothing is sent.
void veskProcessQuery(int sock) {
    VESK_TRACE("veskProcessQuery()");
    if (currentDB == nullptr) {
        sendError(sock, "No current database");
        if (debugLevels)
            debugPrint(DEBUG_ERROR, "No current database\n");
        return;
    }
    for (const StatementOp &op : statementOps) {
        if (op.type != queryType)
            continue;
        setProcTitle("%s", op.title);
        if (!hasAccess(op.needs)) {
            sendError(sock, "Access Denied");
            return;
        }
        // Only failures are answered here. On success the reply is the operation's own business,
        // so a new operation has to send one itself.
        if (op.run(sock) < 0)
            sendError(sock, errorBuffer);
        return;
    }
}

// Must run between two statements, or the next one would add to the lists of the last. currentDB
// is left alone because it belongs to the connection's state and not to the statement.
void veskClean() {
    VESK_TRACE("veskClean()");
    queryType = 0;
    havePrimaryKey = 0;
    releaseList(tableList);
    releaseList(fieldList);
    releaseList(condList);
    releaseList(orderList);
    // The fields it pointed to have just been freed. Left set, it would make the next
    // veskAddFieldValue follow a dead pointer instead of starting at the head.
    fieldValueCursor = nullptr;
    if (charLengthText != nullptr) {
        VESK_FREE(charLengthText);
        charLengthText = nullptr;
    }
    wildcardFlag = 0;
    distinctFlag = 0;
    // The statement is over: its tables may be evicted again, and no
    // temporary table outlives it, whatever path it took.
    releaseStatementTables();
}

// Both names are copied, so the strings passed in stay with the caller. The table may be null for
// an unqualified name and then stays empty. A name longer than IDENT_LEN is refused with a reply
// and not cut short.
Ident *veskCreateIdent(int sock, const char *table, const char *name) {
    VESK_TRACE("veskCreateIdent()");
    for (const char *part : {table, name}) {
        if (part != nullptr && strlen(part) > IDENT_LEN) {
            sendEchoError(sock, "Identifier name '", part, "' too long");
            return nullptr;
        }
    }
    Ident *ident = newRecord<Ident>();
    if (ident == nullptr)
        return nullptr;
    if (table != nullptr)
        copyName(ident->table, table, IDENT_LEN);
    if (name != nullptr)
        copyName(ident->name, name, IDENT_LEN);
    return ident;
}

Value *veskCreateValue(const char *text, int type, int length) {
    VESK_TRACE("veskCreateValue()");
    Value *v = newValue(type, length);
    if (v == nullptr)
        return nullptr;
    switch (type) {
    case VALUE_INT:
        v->val.intVal = static_cast<int32_t>(readDecimal(text));
        v->literalReal = strtod(text, nullptr);
        // Every 32-bit integer is exact as a double, so the two differ only when the literal was
        // out of range. For 3000000000 intVal is 2147483647, literalReal keeps 3000000000 and
        // clamped is set; for 7 both are 7. This lets a REAL field or condition use the number as
        // written.
        v->clamped = v->literalReal != v->val.intVal;
        break;
    case VALUE_CHAR:
        v->val.charVal = decodeString(text, length);
        break;
    case VALUE_REAL:
        v->val.realVal = strtod(text, nullptr);
        break;
    case VALUE_NULL:
        v->nullFlag = 1;
        break;
    default:
        break;
    }
    return v;
}

// Takes over the ident: it is freed here if no value can be made, and by freeValue otherwise.
Value *veskCreateIdentValue(Ident *ident) {
    VESK_TRACE("veskCreateValue()");
    Value *v = newValue(VALUE_IDENT, 0);
    if (v == nullptr) {
        VESK_FREE(ident);
        return nullptr;
    }
    v->val.identVal = ident;
    return v;
}

Value *fillValue(const unsigned char *bytes, int type, int length) {
    VESK_TRACE("fillValue()");
    Value *v = newValue(type, 0);
    if (v == nullptr)
        return nullptr;
    // The row codec owns the byte order of stored values.
    switch (type) {
    case VALUE_INT:
        v->val.intVal = getFieldInt(bytes);
        break;
    case VALUE_REAL:
        v->val.realVal = getFieldReal(bytes);
        break;
    case VALUE_CHAR: {
        // Stored text need not end in a NUL, so one byte more than the column length is allocated.
        // For CHAR(6) that is 7 bytes with 6 copied, and the last one stays as VESK_MALLOC
        // delivered it. A negative length counts as 0.
        size_t n = length > 0 ? static_cast<size_t>(length) : 0;
        v->val.charVal = static_cast<char *>(VESK_MALLOC(n + 1));
        if (v->val.charVal != nullptr)
            memcpy(v->val.charVal, bytes, n);
        break;
    }
    default:
        break;
    }
    return v;
}

Value *nullValue() {
    Value *v = newValue(0, 0);
    if (v != nullptr)
        v->nullFlag = 1;
    return v;
}

// Frees a value together with the text or ident it owns. The type decides which member of val is
// looked at, so it must not be changed on a value that already holds a pointer.
void freeValue(Value *v) {
    VESK_TRACE("freeValue()");
    if (v == nullptr)
        return;
    if (v->type == VALUE_CHAR && !v->nullFlag && v->val.charVal != nullptr)
        VESK_FREE(v->val.charVal);
    if (v->type == VALUE_IDENT && v->val.identVal != nullptr)
        VESK_FREE(v->val.identVal);
    VESK_FREE(v);
}

// Characters without a special meaning stand for themselves, which is how an escaped quote or
// backslash becomes the plain character.
int unescapeChar(int c) {
    switch (c) {
    case 'b':
        return '\b';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    default:
        return c;
    }
}

// Takes over the ident and frees it on success and failure alike, so the caller must not touch it
// afterwards. A second primary key and a too long CHAR send their own error before the -1; the
// other failures return -1 without a reply.
int veskAddField(int sock, Ident *ident, int typeToken, const char *lengthText, int notNull,
                 int primaryKey) {
    VESK_TRACE("veskAddField()");
    if (ident == nullptr)
        return -1;
    if (primaryKey) {
        if (havePrimaryKey) {
            sendError(sock, "Can't have multiple primary keys");
            VESK_FREE(ident);
            return -1;
        }
        havePrimaryKey = 1;
    }
    int type = 0;
    int length = 0;
    switch (typeToken) {
    case INT:
        type = VALUE_INT;
        length = 4;
        break;
    case CHAR: {
        // The clamping in readDecimal keeps a huge length comparable: 99999999999 becomes
        // 2147483647 and is refused, while 262142 still passes. A missing length counts as 0 and
        // so never reaches the message that echoes lengthText.
        long long n = readDecimal(lengthText != nullptr ? lengthText : "0");
        if (n > CHAR_LENGTH_LIMIT) {
            sendEchoError(sock, "CHAR length ", lengthText, " too large");
            VESK_FREE(ident);
            return -1;
        }
        type = VALUE_CHAR;
        length = static_cast<int>(n);
        break;
    }
    case REAL:
        type = VALUE_REAL;
        length = 8;
        break;
    default:
        break;
    }
    FieldDef *field = newRecord<FieldDef>();
    if (field == nullptr) {
        VESK_FREE(ident);
        return -1;
    }
    cutName(field->table, ident->table);
    cutName(field->name, ident->name);
    field->type = type;
    field->length = length;
    if (notNull)
        field->flags |= FIELD_NOT_NULL;
    // A primary key is also not null, so an insert that leaves it out is refused even when the
    // column was not declared NOT NULL.
    if (primaryKey)
        field->flags |= FIELD_PRIMARY_KEY | FIELD_NOT_NULL;
    append(fieldList, field);
    VESK_FREE(ident);
    return 0;
}

// Pairs values with fields by position and takes over the value. For (id, name) the first value
// goes to the head, id, the second to name, and a third finds no next field. The fields must
// therefore be in fieldList before the first value arrives.
void veskAddFieldValue(Value *value) {
    VESK_TRACE("veskAddFieldValue()");
    FieldDef *receiver = fieldValueCursor != nullptr ? fieldValueCursor->next : fieldList.head;
    if (receiver == nullptr) {
        // More values than fields: the surplus is dropped.
        freeValue(value);
        return;
    }
    if (receiver->value != nullptr)
        freeValue(receiver->value);
    receiver->value = value;
    fieldValueCursor = receiver;
}

// Takes over both ident and value, whether or not the condition can be made. The ident must not be
// null, as its names are read without a check.
void veskAddCond(Ident *ident, int op, Value *value, int link) {
    VESK_TRACE("veskAddCond()");
    Cond *cond = newRecord<Cond>();
    if (cond == nullptr) {
        VESK_FREE(ident);
        freeValue(value);
        return;
    }
    cutName(cond->table, ident->table);
    cutName(cond->name, ident->name);
    if (value != nullptr && value->type == VALUE_IDENT && value->val.identVal != nullptr) {
        // An ident on the right-hand side is cut to 19 characters too, like the name on the left,
        // so that both sides can match stored names.
        value->val.identVal->table[NAME_LEN - 1] = '\0';
        value->val.identVal->name[NAME_LEN - 1] = '\0';
    }
    cond->value = value;
    cond->op = op;
    cond->link = link;
    append(condList, cond);
    VESK_FREE(ident);
}

// Takes over the ident. The items keep the order in which they were added, so the first sort field
// of the statement stays first.
void veskAddOrder(Ident *ident, int direction) {
    VESK_TRACE("veskAddOrder()");
    OrderItem *item = newRecord<OrderItem>();
    if (item == nullptr) {
        VESK_FREE(ident);
        return;
    }
    cutName(item->table, ident->table);
    cutName(item->name, ident->name);
    item->direction = direction;
    append(orderList, item);
    VESK_FREE(ident);
}

int veskAddTable(int sock, char *text) {
    VESK_TRACE("veskAddTable()");
    if (text == nullptr)
        return -1;
    // A table name is refused when too long, where a field name is cut: 19 characters pass, 20 do
    // not. The message echoes text, so it has to be sent before text is freed.
    if (strlen(text) > NAME_LEN - 1) {
        sendEchoError(sock, "Identifier name '", text, "' too long");
        VESK_FREE(text);
        return -1;
    }
    TableRef *table = newRecord<TableRef>();
    if (table == nullptr) {
        VESK_FREE(text);
        return -1;
    }
    copyName(table->name, text, NAME_LEN - 1);
    append(tableList, table);
    VESK_FREE(text);
    return 0;
}
