// A stand-in engine adapter for the omra loop's tests and the gateway's fuzz
// targets: command texts name canned results whose descriptors and values
// the real engine cannot make (blob columns, missing values, widths beyond
// every field, huge rows).
#include "errstdou.h"
#include "sqlcursor.h"
#include "vesklite.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct FakeResult {
    std::vector<FieldDesc> desc;
    std::vector<std::vector<const char *>> rows;
    std::vector<std::string> texts; // values made at run time
    size_t next = 0;
};

FakeResult results[6];

FieldDesc column(const char *name, int type, int width, int length, int scale, int flag) {
    FieldDesc d{};
    d.type = type;
    d.width = width;
    d.length = length;
    d.scale = scale;
    d.flag = flag;
    // Long names are cut on purpose: the tests send them to see the cut.
    size_t n = strnlen(name, sizeof d.name - 1);
    memcpy(d.name, name, n);
    d.name[n] = '\0';
    return d;
}

void make_result(SqlCursor *c, const char *text) {
    FakeResult &r = results[c->CU];
    r = FakeResult{};
    if (strcmp(text, "cols") == 0) {
        r.desc = {column("id", 6, 11, 11, 0, 0),
                  column("c5", 4, 5, 5, 0, 0),
                  column("pad", 4, 10, 10, 0, 0),
                  column("picture", 10, 20, 20, 0, 0),
                  column("missing", 4, 4, 4, 0, 0),
                  column("a_column_name_of_more_than_30_chars", 4, 12345678, 1000, -5000, 123),
                  column("r", 1, 19, 19, 4, 0)};
        r.rows = {{"42", "abcdefgh", "  ab \t", "binary", nullptr, "z", "3.1400"},
                  {"-7", "xy", "\r\nq\n", "", nullptr, "", "0.0000"}};
    } else if (strncmp(text, "rows ", 5) == 0) {
        r.desc = {column("n", 6, 11, 11, 0, 0)};
        int n = atoi(text + 5);
        if (n > 100000) // the fuzz targets send any number
            n = 100000;
        for (int i = 1; i <= n; i++)
            r.texts.push_back(std::to_string(i));
        for (const std::string &t : r.texts)
            r.rows.push_back({t.c_str()});
    } else if (strcmp(text, "huge") == 0) {
        r.desc = {column("big", 4, 70000, 70000, 0, 0)};
        r.texts.push_back(std::string(70000, 'x'));
        r.rows = {{r.texts[0].c_str()}};
    } else if (strcmp(text, "many") == 0) {
        r.desc.assign(2000, column("m", 4, 1, 1, 0, 0));
        r.rows = {std::vector<const char *>(2000, "m")};
    }
    c->FI = int(r.desc.size());
    r.desc.push_back(FieldDesc{}); // type 0 ends the array
    c->desc = r.desc.data();
}

} // namespace

int LocDbCmd(SqlCursor *c, char *text) {
    c->AC = AC_RESET;
    c->SQLERR = c->PR = c->FI = 0;
    c->msgtext[0] = c->errtext[0] = '\0';
    c->desc = nullptr;
    results[c->CU] = FakeResult{};
    if (text[0] == '\0')
        return 0;
    if (strcmp(text, "fail") == 0) {
        c->AC = AC_ERROR;
        c->SQLERR = -1;
        snprintf(c->errtext, sizeof c->errtext, "%s", "fake failure");
        return c->SQLERR;
    }
    make_result(c, text);
    if (c->FI > 0) {
        c->AC = AC_RESULT;
        c->PR = c->FI;
    } else {
        c->AC = AC_DONE;
        c->PR = 1;
        snprintf(c->msgtext, sizeof c->msgtext, "ran <%.200s>", text);
    }
    return c->SQLERR;
}

void LocDbDescribe(SqlCursor *) {}

// Like the engine adapter's fetch, a row leaves SQLERR as the command set it.
int LocDbFetch(SqlCursor *c) {
    FakeResult &r = results[c->CU];
    if (r.next >= r.rows.size()) {
        c->SQLERR = 1403;
        return c->SQLERR;
    }
    const std::vector<const char *> &row = r.rows[r.next++];
    for (size_t i = 0; i < row.size(); i++)
        r.desc[i].value = const_cast<char *>(row[i]);
    return c->SQLERR;
}

int loc_store_blob(SqlCursor *, const char *, const char *, const char *, const char *) {
    return 0;
}

int loc_db_release(SqlCursor *c) {
    trace_log(1, "fake release of cursor %d\n", c->CU);
    return 0;
}
