// The value constructors the storage units call, and the builders and
// fixture of their tests.
#include "storage_doubles.h"

#include "daemon.h"
#include "engine_env.h"
#include "packet_io.h"
#include "reply.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// The value constructors of the query-list unit, without its allocator.
Value *fillValue(const unsigned char *bytes, int type, int length) {
    // The block starts zeroed, so nullFlag stays 0 and a type that none of the branches below
    // handles yields a value with empty contents.
    auto *v = static_cast<Value *>(calloc(1, sizeof(Value)));
    v->type = type;
    if (type == VALUE_INT)
        memcpy(&v->val.intVal, bytes, 4);
    if (type == VALUE_REAL)
        memcpy(&v->val.realVal, bytes, 8);
    if (type == VALUE_CHAR) {
        // The extra byte stays NUL from calloc, so the text is terminated even when all length
        // bytes are used. The copy reads exactly length bytes, so the source must hold that many.
        v->val.charVal = static_cast<char *>(calloc(1, static_cast<size_t>(length) + 1));
        memcpy(v->val.charVal, bytes, static_cast<size_t>(length));
    }
    return v;
}

Value *nullValue() {
    auto *v = static_cast<Value *>(calloc(1, sizeof(Value)));
    v->nullFlag = 1;
    return v;
}

void freeValue(Value *v) {
    if (!v)
        return;
    // A value flagged null is taken to own no text, so only non-null CHAR values give up a buffer.
    if (v->type == VALUE_CHAR && !v->nullFlag)
        free(v->val.charVal);
    if (v->type == VALUE_IDENT)
        free(v->val.identVal);
    free(v);
}

namespace stg {

int replySock = -1;
namespace {
// Home keeps the same descriptor in its peer member; this copy lets okReplies read the pair
// without being handed the Home.
int replyPeer = -1;
} // namespace

int okReplies() {
    // Small replies on a local pair: each read takes what has arrived, and
    // the ok reply is one whole 7-byte packet.
    flushReply(); // as the server loop ends each answer
    int count = 0;
    std::string bytes;
    char chunk[4096];
    ssize_t got;
    // MSG_DONTWAIT makes recv fail once the pair is drained, which ends the loop instead of
    // blocking the test. With no Home alive the descriptor is -1 and the count is 0.
    while ((got = recv(replyPeer, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
        bytes.append(chunk, static_cast<size_t>(got));
    // A packet is a 4-byte little-endian length and then that many bytes. The ok reply is 03 00 00
    // 00 and "1:\n", so the position moves on by 4 + 3 = 7.
    for (size_t at = 0; at + 4 <= bytes.size();) {
        int32_t n = getInt32LE(reinterpret_cast<const unsigned char *>(bytes.data() + at));
        if (bytes.compare(at + 4, static_cast<size_t>(n), "1:\n") == 0 && n == 3)
            count++;
        at += 4 + static_cast<size_t>(n);
    }
    return count;
}

// Starts from nullValue and clears the flag again; the other non-null builders start from here and
// replace the type and contents.
Value *intVal(int i) {
    Value *v = nullValue();
    v->nullFlag = 0;
    v->type = VALUE_INT;
    v->val.intVal = i;
    return v;
}

Value *realVal(double d) {
    Value *v = intVal(0);
    v->type = VALUE_REAL;
    v->val.realVal = d;
    return v;
}

Value *charVal(const char *s) {
    Value *v = intVal(0);
    v->type = VALUE_CHAR;
    // The text is a heap copy because freeValue releases it with free; a literal passed in stays
    // the caller's.
    v->val.charVal = strdup(s);
    return v;
}

Value *nullVal() {
    Value *v = nullValue();
    v->type = VALUE_NULL;
    return v;
}

Value *identVal(const char *table, const char *name) {
    Value *v = intVal(0);
    v->type = VALUE_IDENT;
    v->val.identVal = static_cast<Ident *>(calloc(1, sizeof(Ident)));
    // snprintf cuts a name that is too long for the field and still terminates it.
    snprintf(v->val.identVal->table, sizeof v->val.identVal->table, "%s", table);
    snprintf(v->val.identVal->name, sizeof v->val.identVal->name, "%s", name);
    return v;
}

FieldDef *column(const char *name, int type, int length, int flags) {
    FieldDef *f = target(name);
    f->type = type;
    f->length = length;
    f->flags = flags;
    return f;
}

// The field owns value from here on and freeFields releases it. The next pointer is null from
// calloc, so chain can link the field as it is.
FieldDef *target(const char *name, Value *value, const char *table) {
    auto *f = static_cast<FieldDef *>(calloc(1, sizeof(FieldDef)));
    snprintf(f->name, sizeof f->name, "%s", name);
    snprintf(f->table, sizeof f->table, "%s", table);
    f->value = value;
    return f;
}

Cond *cond(const char *name, int op, Value *value, int link, const char *table) {
    auto *c = static_cast<Cond *>(calloc(1, sizeof(Cond)));
    snprintf(c->name, sizeof c->name, "%s", name);
    snprintf(c->table, sizeof c->table, "%s", table);
    c->op = op;
    c->value = value;
    c->link = link;
    return c;
}

OrderItem *orderItem(const char *name, int direction, const char *table) {
    auto *o = static_cast<OrderItem *>(calloc(1, sizeof(OrderItem)));
    snprintf(o->name, sizeof o->name, "%s", name);
    snprintf(o->table, sizeof o->table, "%s", table);
    o->direction = direction;
    return o;
}

// Takes the next pointer before the node is freed. Fields made by column carry no value, which
// freeValue accepts.
void freeFields(FieldDef *f) {
    while (f) {
        FieldDef *n = f->next;
        freeValue(f->value);
        free(f);
        f = n;
    }
}

void freeConds(Cond *c) {
    while (c) {
        Cond *n = c->next;
        freeValue(c->value);
        free(c);
        c = n;
    }
}

void freeOrder(OrderItem *o) {
    while (o) {
        OrderItem *n = o->next;
        free(o);
        o = n;
    }
}

Home::Home() {
    // With no mask, files get exactly the mode they are created with, which the tests compare. The
    // setting holds for the whole process.
    umask(0);
    root = vesktest::make_temp_dir("storage");
    mkdir((root + "/veskdb").c_str(), 0700);
    mkdir((root + "/veskdb/db").c_str(), 0700);
    // homeDir points into the buffer of root, so root must not change while this Home lives.
    homeDir = root.c_str();
    initTableCache();
    initPacketBuf();
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0) {
        replySock = ends[0];
        replyPeer = peer = ends[1];
    }
}

Home::~Home() {
    // The cache is flushed first, while homeDir is set and the table files are still there.
    flushTableCache();
    flushReply(); // the last answer ends before its socket goes
    close(replySock);
    close(peer);
    // Resetting both keeps a later call from using a closed descriptor number that the system may
    // have given out again.
    replySock = replyPeer = -1;
    vesktest::remove_tree(root);
    // root is destroyed right after this body, so the pointer into it must not outlive it.
    homeDir = nullptr;
}

std::string Home::file(const std::string &name) const {
    return root + "/veskdb/db/" + name;
}

namespace {
// The end of a statement as the dispatcher and the query cleanup see it.
template <typename Fn> int statement(Fn fn) {
    // Clearing first means error() tells only of the statement just run, not of an earlier one.
    errorBuffer[0] = '\0';
    int r = fn();
    releaseStatementTables();
    return r;
}
} // namespace

int create(const char *table, std::initializer_list<FieldDef *> cols) {
    // The list is freed below, whatever the result, so each call needs freshly built columns.
    FieldDef *list = chain<FieldDef>(cols);
    int r = statement([&] { return veskCreate(replySock, table, list, "db"); });
    freeFields(list);
    return r;
}

int insert(const char *table, std::initializer_list<FieldDef *> values) {
    FieldDef *list = chain<FieldDef>(values);
    int r = statement([&] { return veskInsert(replySock, table, list, "db"); });
    freeFields(list);
    return r;
}

// Takes over conds as well as the fields, and conds may be null.
int update(const char *table, std::initializer_list<FieldDef *> sets, Cond *conds) {
    FieldDef *list = chain<FieldDef>(sets);
    int r = statement([&] { return veskUpdate(replySock, table, list, conds, "db"); });
    freeFields(list);
    freeConds(conds);
    return r;
}

int remove(const char *table, Cond *conds) {
    int r = statement([&] { return veskDelete(replySock, table, conds, "db"); });
    freeConds(conds);
    return r;
}

std::string error() {
    return errorBuffer;
}

} // namespace stg
