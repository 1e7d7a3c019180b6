// vesk_example: the smallest whole client of the engine. It connects (to the
// local engine over /dev/vesk, or over TCP port 1112 of the host given as the
// second argument), creates the database named by the first argument, makes
// a table in it, inserts three rows, selects them and prints them: the
// column names, then one line a row, the values separated by tabs.
//
//   vesk_example tryout             # over /dev/vesk
//   vesk_example tryout 127.0.0.1   # over TCP
#include "libvesk.h"

#include <cstdio>

namespace {

int fail(int sock, const char *what) {
    fprintf(stderr, "vesk_example: %s: %s\n", what, veskErrorText);
    if (sock >= 0)
        veskClose(sock);
    return 1;
}

void print_line(int n, const char *const *texts) {
    for (int i = 0; i < n; ++i)
        printf("%s%s", i ? "\t" : "", texts[i]);
    printf("\n");
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: vesk_example DATABASE [HOST]\n");
        return 2;
    }
    const char *db = argv[1];
    int sock = veskConnect(argc == 3 ? argv[2] : nullptr);
    if (sock < 0)
        return fail(sock, "connect");
    printf("connected: %s, server %s\n", veskGetHostInfo(), veskGetServerInfo());

    if (veskCreateDB(sock, db) < 0)
        return fail(sock, "create database");
    if (veskSelectDB(sock, db) < 0)
        return fail(sock, "select database");
    const char *statements[] = {
        "CREATE TABLE fruit (id INT PRIMARY KEY, name CHAR(12) NOT NULL, price REAL)",
        "INSERT INTO fruit (id, name, price) VALUES (1, 'pear', 0.8)",
        "INSERT INTO fruit (id, name, price) VALUES (2, 'apple', 0.5)",
        "INSERT INTO fruit (id, name) VALUES (3, 'quince')",
    };
    for (const char *sql : statements)
        if (veskQuery(sock, sql) < 0)
            return fail(sock, sql);

    if (veskQuery(sock, "SELECT id, name, price FROM fruit ORDER BY name") < 0)
        return fail(sock, "select");
    veskResult *result = veskStoreResult();
    if (!result)
        return fail(sock, "select");
    const char *names[64];
    int n = 0;
    while (veskField *field = veskFetchField(result))
        if (n < 64)
            names[n++] = field->name;
    print_line(n, names);
    while (char **row = veskFetchRow(result))
        print_line(result->numFields, row);
    printf("%d rows\n", result->numRows);
    veskFreeResult(result);
    veskClose(sock);
    return 0;
}
