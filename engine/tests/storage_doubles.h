// Doubles for the value constructors the storage units call, and small
// builders of query lists, so the units can be driven directly.
#pragma once

#include "storage_text.h"
#include "veskdb_bind.h"
#include "veskdb_cache.h"
#include "veskdb_cmds.h"
#include "veskdb_cond.h"
#include "veskdb_select.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace stg {

// The socket the statements of the tests answer on: one end of a pair that
// Home opens.
extern int replySock;
// The "1:\n" replies sent to replySock since the last call.
int okReplies();

Value *intVal(int v);
Value *realVal(double v);
Value *charVal(const char *s);
Value *nullVal();
Value *identVal(const char *table, const char *name);

// A column of CREATE TABLE.
FieldDef *column(const char *name, int type, int length, int flags = 0);
// An insert or update target (or a select entry when value is null).
FieldDef *target(const char *name, Value *value = nullptr, const char *table = "");
Cond *cond(const char *name, int op, Value *value, int link = 0, const char *table = "");
OrderItem *orderItem(const char *name, int direction = ORDER_ASC, const char *table = "");

template <typename T> T *chain(std::initializer_list<T *> items) {
    T *head = nullptr;
    T **tail = &head;
    for (T *i : items) {
        *tail = i;
        tail = &i->next;
    }
    return head;
}

void freeFields(FieldDef *f);
void freeConds(Cond *c);
void freeOrder(OrderItem *o);

// A fresh home with the database "db", an empty table cache and replySock;
// removes them and flushes the cache when it goes.
struct Home {
    std::string root;
    int peer = -1; // the other end of replySock
    Home();
    ~Home();
    std::string file(const std::string &name) const; // path inside veskdb/db
};

// Runs one statement as the dispatcher would and cleans up after it, as the
// query cleanup does; returns the operation's result.
int create(const char *table, std::initializer_list<FieldDef *> cols);
int insert(const char *table, std::initializer_list<FieldDef *> values);
int update(const char *table, std::initializer_list<FieldDef *> sets, Cond *conds);
int remove(const char *table, Cond *conds);

std::string error();

} // namespace stg
