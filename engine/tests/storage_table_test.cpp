// Table files as bytes, the table cache, the read-ahead window, the hole
// stack and temporary tables.
#include "storage_doubles.h"

#include "daemon.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

using namespace stg;
using vesktest::read_file;
using vesktest::write_file;

namespace {

// Pads to the fixed 20 bytes of a name field: "t" becomes one letter and 19 NULs. The name must
// not be longer than 20, or the subtraction wraps around.
std::string name20(const std::string &s) {
    return s + std::string(20 - s.size(), '\0');
}
// Lowest byte first, so 5 gives 05 00 00 00. A negative int passed in wraps to its two's
// complement, so -1 gives ff ff ff ff.
std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[i] = static_cast<char>(v >> (8 * i));
    return s;
}
// One column takes 2 * 20 + 6 * 4 = 64 bytes. link is 1 when another column follows and 0 on the
// last one; the words after the names and after the length are zero.
std::string defRecord(const std::string &table, const std::string &name, int type, int len,
                      int flags, int link) {
    return name20(table) + name20(name) + le32(0) + le32(type) + le32(len) + le32(0) + le32(flags) +
           le32(link);
}

bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}
// Masks off the file type so that the result compares with plain permissions such as 0600; -1
// stands for a path that cannot be examined.
int mode(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}
// Leaves out "." and "..", so an empty directory gives 0, which stays distinct from the -1 of one
// that cannot be opened.
int entries(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            n++;
    closedir(d);
    return n;
}

// A failed ASSERT here returns from this helper only; the calling test goes on. A row of this
// table is 1 active byte + 5 + 6 + 9 = 21 bytes, as every column has a flag byte before its data.
void createShop() {
    ASSERT_EQ(create("t", {column("id", VALUE_INT, 4, FIELD_PRIMARY_KEY | FIELD_NOT_NULL),
                           column("name", VALUE_CHAR, 5), column("price", VALUE_REAL, 8)}),
              0)
        << error();
}

TEST(TableFiles, ByteLayoutOfDefinitionRowsKeysAndHoles) {
    Home home;
    createShop();
    // Spelled out as literal bytes instead of going through defRecord, so the layout is pinned
    // independently of that helper. The explicit length of 24 is needed because the text is full
    // of NULs.
    std::string def = name20("t") + name20("id") +
                      std::string("\0\0\0\0"
                                  "\x01\0\0\0"
                                  "\x04\0\0\0"
                                  "\0\0\0\0"
                                  "\x03\0\0\0"
                                  "\x01\0\0\0",
                                  24) +
                      name20("t") + name20("name") +
                      std::string("\0\0\0\0"
                                  "\x02\0\0\0"
                                  "\x05\0\0\0"
                                  "\0\0\0\0"
                                  "\0\0\0\0"
                                  "\x01\0\0\0",
                                  24) +
                      name20("t") + name20("price") +
                      std::string("\0\0\0\0"
                                  "\x03\0\0\0"
                                  "\x08\0\0\0"
                                  "\0\0\0\0"
                                  "\0\0\0\0"
                                  "\0\0\0\0",
                                  24);
    EXPECT_EQ(hex(read_file(home.file("t.def"))), hex(def));
    EXPECT_EQ(read_file(home.file("t.dat")), "");
    EXPECT_EQ(read_file(home.file("t.key")), "");
    EXPECT_FALSE(exists(home.file("t.stk"))) << "the hole stack comes with the first load";
    for (const char *f : {"t.def", "t.dat", "t.key"})
        EXPECT_EQ(mode(home.file(f)), 0600) << f;

    // In the expected row, 01 marks it active, then each column has a 01 flag byte and its data:
    // 07000000, "ab" padded to five bytes, and 2.5 as a little-endian double.
    ASSERT_EQ(insert("t", {target("id", intVal(7)), target("name", charVal("ab")),
                           target("price", realVal(2.5))}),
              0)
        << error();
    // Covers two edge cases: text longer than CHAR(5) is stored as "abcde", and the omitted price
    // becomes a 00 flag byte with eight zero bytes.
    ASSERT_EQ(insert("t", {target("id", intVal(-2)), target("name", charVal("abcdefg"))}), 0);
    EXPECT_EQ(hex(read_file(home.file("t.dat"))), "01"
                                                  "0107000000"
                                                  "016162000000"
                                                  "010000000000000440"
                                                  "01"
                                                  "01feffffff"
                                                  "016162636465"
                                                  "000000000000000000");
    // A key record is an active byte and the 4 key bytes, without the column's flag byte.
    EXPECT_EQ(hex(read_file(home.file("t.key"))), "0107000000"
                                                  "01feffffff");
    EXPECT_EQ(mode(home.file("t.stk")), 0600);

    ASSERT_EQ(remove("t", cond("id", OP_EQ, intVal(7))), 0);
    // A delete clears only the active bytes; the hole is one 4-byte row number.
    EXPECT_EQ(hex(read_file(home.file("t.dat")).substr(0, 21)), "00"
                                                                "0107000000"
                                                                "016162000000"
                                                                "010000000000000440");
    // The deleted key keeps its bytes and its place, so key record and row still share an index.
    EXPECT_EQ(hex(read_file(home.file("t.key"))), "0007000000"
                                                  "01feffffff");
    EXPECT_EQ(hex(read_file(home.file("t.stk"))), "00000000");
}

TEST(TableFiles, DamagedDefinitionIsRefusedWithoutLoading) {
    // The well-formed record that two of the cases cut or alter; by itself it describes one INT
    // column.
    const std::string ok = defRecord("t", "a", VALUE_INT, 4, 0, 0);
    // Each entry breaks one rule of the definition. In the too-wide row each column would fit
    // alone, but 200001 + 62144 + 1 active byte = 262146 does not. The flags value 3 in the last
    // entry is primary key and not null, here on both columns.
    struct Case {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"shorter than a record", ok.substr(0, 63)},
        {"type 4", defRecord("t", "a", 4, 4, 0, 0)},
        {"type 0", defRecord("t", "a", 0, 4, 0, 0)},
        {"INT of 5 bytes", defRecord("t", "a", VALUE_INT, 5, 0, 0)},
        {"REAL of 4 bytes", defRecord("t", "a", VALUE_REAL, 4, 0, 0)},
        {"CHAR(0)", defRecord("t", "a", VALUE_CHAR, 0, 0, 0)},
        {"CHAR(-1)", defRecord("t", "a", VALUE_CHAR, -1, 0, 0)},
        {"CHAR wider than a window", defRecord("t", "a", VALUE_CHAR, READ_AHEAD_SIZE, 0, 0)},
        {"row wider than a window", defRecord("t", "a", VALUE_CHAR, 200000, 0, 1) +
                                        defRecord("t", "b", VALUE_CHAR, 62143, 0, 0)},
        {"name without NUL", std::string(20, 't') + ok.substr(20)},
        {"two keys",
         defRecord("t", "a", VALUE_INT, 4, 3, 1) + defRecord("t", "b", VALUE_INT, 4, 3, 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new Home for every case gives it an empty cache and directory, so nothing from the
        // case before can answer the load.
        Home home;
        write_file(home.file("t.def"), c.bytes, 0600);
        // The data file exists, so the definition is the only reason left for the load to fail.
        write_file(home.file("t.dat"), "", 0600);
        EXPECT_EQ(loadTableDef("t", "db"), nullptr);
        EXPECT_EQ(error(), "Couldn't read table definition for t");
        // A refused definition must not leave an entry of the cache occupied.
        for (const CacheEntry &e : tableCache)
            EXPECT_EQ(e.def, nullptr);
    }
}

TEST(TableFiles, DefinitionIsReadFromItsFirst2560Bytes) {
    Home home;
    std::string bytes;
    // Writes 41 records of 64 bytes, 2624 in all, while 2560 bytes hold 40. The fortieth still has
    // link 1, so the list has to end at the read limit and not only at a link of 0.
    for (int i = 0; i < 41; i++)
        bytes += defRecord("t", numbered("f", i), VALUE_INT, 4, 0, i < 40);
    write_file(home.file("t.def"), bytes + "junk", 0600);
    write_file(home.file("t.dat"), "", 0600);
    CacheEntry *t = loadTableDef("t", "db");
    ASSERT_NE(t, nullptr) << error();
    int n = 0;
    for (FieldDef *f = t->def; f; f = f->next)
        n++;
    EXPECT_EQ(n, 40);
    // Forty INT columns at 5 bytes each; rowLen leaves out the active byte.
    EXPECT_EQ(t->rowLen, 200);
    EXPECT_EQ(t->keyFd, -1);
}

TEST(TableFiles, KeyedTableWithoutKeyFileReadsKeylessAndRefusesWrites) {
    Home home;
    createShop();
    unlink(home.file("t.key").c_str());
    CacheEntry *t = loadTableDef("t", "db");
    ASSERT_NE(t, nullptr) << error();
    // Without the key file the load still succeeds, but the table is opened as one without a key:
    // the loop below finds the primary key flag cleared on every loaded column.
    EXPECT_EQ(t->keyFd, -1);
    EXPECT_EQ(t->keyLen, 0);
    for (const FieldDef *f = t->def; f; f = f->next)
        EXPECT_EQ(f->flags & FIELD_PRIMARY_KEY, 0) << f->name;
    // The insert fails before a row is written, and it does not create the missing key file, as
    // the checks below show.
    EXPECT_EQ(insert("t", {target("id", intVal(1))}), -1);
    EXPECT_EQ(error(), "Couldn't open key file for t");
    EXPECT_EQ(read_file(home.file("t.dat")), "");
    EXPECT_FALSE(exists(home.file("t.key")));
}

TEST(TableFiles, TornLastRecordIsIgnoredAndOverwrittenByTheNextRow) {
    Home home;
    ASSERT_EQ(create("u", {column("a", VALUE_INT, 4)}), 0);
    // One whole 6-byte record holding 5, then the first two bytes of a second.
    write_file(home.file("u.dat"),
               std::string("\x01\x01\x05\0\0\0"
                           "\x01\x01",
                           8),
               0600);
    CacheEntry *u = loadTableDef("u", "db");
    ASSERT_NE(u, nullptr);
    int active = -1;
    EXPECT_NE(readRow(u, &active, 0), nullptr);
    EXPECT_EQ(readRow(u, &active, 1), nullptr);
    // A read past the last whole record returns null and also sets active to 0, so active alone
    // does not tell the end of the table from a deleted row.
    EXPECT_EQ(active, 0);
    // The new row goes to offset 6, over the two torn bytes, and not to the end of the file at 8.
    // Appending there would shift every later record off its boundary.
    ASSERT_EQ(insert("u", {target("a", intVal(6))}), 0) << error();
    EXPECT_EQ(hex(read_file(home.file("u.dat"))), "010105000000"
                                                  "010106000000");
}

void makeTables(int n) {
    for (int i = 0; i < n; i++)
        ASSERT_EQ(create(numbered("t", i).c_str(), {column("a", VALUE_INT, 4)}), 0);
}

// One "table:age" per entry in index order, with "-" for a free one, so a single comparison covers
// both placement and ages.
std::string cacheState() {
    std::string s;
    for (const CacheEntry &e : tableCache)
        s += (e.def ? std::string(e.table) : "-") + ":" + std::to_string(e.age) + " ";
    return s;
}

TEST(TableCache, AgesVictimsAndFreeEntries) {
    Home home;
    makeTables(10);
    for (int i = 0; i < 8; i++)
        ASSERT_NE(loadTableDef(numbered("t", i).c_str(), "db"), nullptr);
    // Every load was a miss that aged the entries already there: t0 came in at 1 and was aged by
    // the seven loads after it, which makes 8.
    EXPECT_EQ(cacheState(), "t0:8 t1:7 t2:6 t3:5 t4:4 t5:3 t6:2 t7:1 ");
    // A hit ages the entries before it only.
    ASSERT_EQ(loadTableDef("t3", "db"), &tableCache[3]);
    // Entries 0 to 2 went up by one and t3 fell back to 1, while the entries behind it kept their
    // ages.
    EXPECT_EQ(cacheState(), "t0:9 t1:8 t2:7 t3:1 t4:4 t5:3 t6:2 t7:1 ");
    // A miss ages every entry and takes the oldest.
    ASSERT_EQ(loadTableDef("t8", "db"), &tableCache[0]);
    // t0 was the oldest at 9, so t8 took its entry and starts at 1.
    EXPECT_EQ(cacheState(), "t8:1 t1:9 t2:8 t3:2 t4:5 t5:4 t6:3 t7:2 ");
    // A freed entry is taken before any older one.
    EXPECT_EQ(clearCacheEntry("db", "t5"), 5);
    // t1 is older than anything else at this point, yet the free entry 5 is used and nothing is
    // evicted.
    ASSERT_EQ(loadTableDef("t9", "db"), &tableCache[5]);
    // Equal largest ages: the lower index goes.
    for (int i : {7, 6, 4, 3, 2, 1, 0})
        loadTableDef(tableCache[i].table, "db");
    // The hits above ran from the back, and a hit ages only lower entries, so all but t9 stand at
    // 1. This hit on entry 5 then raises entries 0 to 4 to 2 and sets t9 to 1.
    loadTableDef("t9", "db");
    EXPECT_EQ(cacheState(), "t8:2 t1:2 t2:2 t3:2 t4:2 t9:1 t6:1 t7:1 ");
    // Entries 0 to 4 tie at 2, so t8 in entry 0 gives way; the remaining seven each age by one.
    ASSERT_EQ(loadTableDef("t0", "db"), &tableCache[0]);
    EXPECT_EQ(cacheState(), "t0:1 t1:3 t2:3 t3:3 t4:3 t9:2 t6:2 t7:2 ");
}

TEST(TableCache, FailedLoadLeavesTheEntryFreeAndIsRetried) {
    Home home;
    EXPECT_EQ(loadTableDef("nosuch", "db"), nullptr);
    EXPECT_EQ(error(), "Couldn't read table definition for nosuch");
    // The failed load leaves the ages untouched as well as the entries.
    EXPECT_EQ(cacheState(), "-:0 -:0 -:0 -:0 -:0 -:0 -:0 -:0 ");
    makeTables(1);
    // The copied definition still carries the table name t0 in its records. The load further down
    // accepts it, so the stored name need not match the file name.
    write_file(home.file("nosuch.def"), read_file(home.file("t0.def")), 0600);
    EXPECT_EQ(loadTableDef("nosuch", "db"), nullptr);
    EXPECT_EQ(error(), "Couldn't open data file for nosuch");
    // The definition was read before the data file failed to open; the entry must not keep a
    // descriptor from that attempt.
    EXPECT_EQ(tableCache[0].dataFd, -1);
    EXPECT_EQ(tableCache[0].stackFd, -1);
    write_file(home.file("nosuch.dat"), "", 0600);
    // With the data file in place the same call succeeds, so the earlier failures were not
    // remembered.
    EXPECT_NE(loadTableDef("nosuch", "db"), nullptr);
}

TEST(TableCache, StatementKeepsItsOwnTables) {
    Home home;
    makeTables(9);
    for (int i = 0; i < 8; i++)
        loadTableDef(numbered("t", i).c_str(), "db");
    // Hits from the back leave every entry at age 1.
    for (int i = 7; i >= 0; i--)
        loadTableDef(numbered("t", i).c_str(), "db");
    ASSERT_EQ(cacheState(), "t0:1 t1:1 t2:1 t3:1 t4:1 t5:1 t6:1 t7:1 ");

    // A join opens t0 and then t8: t0 would be the oldest, but the statement
    // holds it.
    CacheEntry *first = loadStatementTable("t0", "db");
    // All eight entries tie in age and the lowest index would go, but entry 0 is held by this
    // statement. The next one, t1 in entry 1, is evicted instead.
    CacheEntry *second = loadStatementTable("t8", "db");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first, &tableCache[0]);
    EXPECT_STREQ(first->table, "t0");
    EXPECT_EQ(second, &tableCache[1]);

    // Nine tables cannot all stay open in one statement.
    for (int i = 2; i < 8; i++)
        ASSERT_NE(loadStatementTable(numbered("t", i).c_str(), "db"), nullptr);
    // t0, t8 and t2 to t7 now hold all eight entries, and t1 lost its own to t8, so there is
    // nothing left to evict for it.
    EXPECT_EQ(loadStatementTable("t1", "db"), nullptr);
    EXPECT_EQ(error(), "Too many tables in one statement (8 Max)");
    // Releasing ends the hold, after which an ordinary load can evict again.
    releaseStatementTables();
    EXPECT_NE(loadTableDef("t1", "db"), nullptr);
}

TEST(ReadAhead, WindowHoldsWholeRecordsAndIsNotRefreshedByWrites) {
    Home home;
    // 14 INT fields and a CHAR(28): 14 * 5 + 29 + 1 = 100 bytes a record.
    std::vector<FieldDef *> cols;
    // Linked by hand because the column count comes from a loop, while chain takes a fixed list.
    FieldDef *list = column("c", VALUE_CHAR, 28);
    FieldDef **tail = &list->next;
    for (int i = 0; i < 14; i++) {
        *tail = column(numbered("i", i).c_str(), VALUE_INT, 4);
        tail = &(*tail)->next;
    }
    // Calls the operation directly, since create takes only an initializer list. The list
    // therefore has to be freed here.
    ASSERT_EQ(veskCreate(replySock, "w", list, "db"), 0);
    freeFields(list);
    CacheEntry *w = loadStatementTable("w", "db");
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->rowLen + 1, 100);
    // Every byte is 1, so each of the 3000 records is active and each column's flag byte is set.
    write_file(home.file("w.dat"), std::string(3000 * 100, '\x01'), 0600);
    int active = 0;
    ASSERT_NE(readRow(w, &active, 0), nullptr);
    EXPECT_EQ(w->firstRow, 0);
    // The window takes 2621 whole records, 262100 bytes; the part of a further record that would
    // still fit is not counted.
    EXPECT_EQ(w->lastRow, 2620);
    ASSERT_NE(readRow(w, &active, 2621), nullptr);
    // Row 2621 lies just outside, so the window is filled anew; this time it stops at the last row
    // of the file.
    EXPECT_EQ(w->lastRow, 2999);
    EXPECT_EQ(readRow(w, &active, 3000), nullptr);
    EXPECT_EQ(active, 0);

    // Writes leave the window as it was; initTable empties it.
    ASSERT_NE(readRow(w, &active, 5), nullptr);
    // 99 bytes are a row without its active byte, matching rowLen.
    std::string zeros(99, '\0');
    ASSERT_EQ(writeRow(w, reinterpret_cast<const unsigned char *>(zeros.data()), 5), 0);
    // The file already holds zeros here, but the read is answered from the window filled before
    // the write. Code that must see its own writes has to empty the window first.
    EXPECT_EQ(readRow(w, &active, 5)[0], 1);
    initTable(w);
    EXPECT_EQ(readRow(w, &active, 5)[0], 0);
    ASSERT_EQ(deleteRow(w, 5), 0);
    // Unlike writeRow, deleteRow empties the window itself.
    EXPECT_EQ(w->firstRow, -1);
    // A deleted row is still returned, with active set to 0; only a row past the end gives null.
    EXPECT_NE(readRow(w, &active, 5), nullptr);
    EXPECT_EQ(active, 0);
    // The table was loaded outside the statement wrappers, so its hold has to be released by hand.
    releaseStatementTables();
}

TEST(Holes, MostRecentlyDeletedRowIsReusedFirst) {
    Home home;
    ASSERT_EQ(create("h", {column("id", VALUE_INT, 4, FIELD_PRIMARY_KEY | FIELD_NOT_NULL)}), 0);
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(insert("h", {target("id", intVal(i))}), 0);
    for (int row : {7, 3, 9})
        ASSERT_EQ(remove("h", cond("id", OP_EQ, intVal(row))), 0);
    // Row numbers are appended in the order of the deletes, so the end of the file is the top of
    // the stack.
    EXPECT_EQ(hex(read_file(home.file("h.stk"))), "07000000"
                                                  "03000000"
                                                  "09000000");
    // One insert more than there are holes, so the last one has to append.
    for (int id : {100, 101, 102, 103})
        ASSERT_EQ(insert("h", {target("id", intVal(id))}), 0) << error();
    // Taking a hole shortens the file, and it is empty once all three are used.
    EXPECT_EQ(read_file(home.file("h.stk")), "");
    std::string dat = read_file(home.file("h.dat"));
    // Ten original rows and one appended, at 6 bytes each.
    ASSERT_EQ(dat.size(), 11u * 6);
    // Row 9 got 100, row 3 got 101, row 7 got 102, and 103 was appended; every
    // key record sits at its row's index.
    std::string key = read_file(home.file("h.key"));
    // Row 0 with id 0 was never deleted and checks that the reuse left its neighbours alone.
    for (auto [row, id] : {std::pair{9, 100}, {3, 101}, {7, 102}, {10, 103}, {0, 0}}) {
        EXPECT_EQ(hex(dat.substr(row * 6, 6)), "0101" + hex(le32(id)));
        EXPECT_EQ(hex(key.substr(row * 5, 5)), "01" + hex(le32(id)));
    }
}

TEST(Holes, HoleThatNamesALiveRowIsRefused) {
    Home home;
    ASSERT_EQ(create("h", {column("id", VALUE_INT, 4)}), 0);
    ASSERT_EQ(insert("h", {target("id", intVal(1))}), 0);
    std::string before = read_file(home.file("h.dat"));
    // 0 names the only row, which is live; 5 lies past the end of a file with one row.
    for (uint32_t bad : {0u, 5u}) {
        write_file(home.file("h.stk"), le32(bad), 0600);
        EXPECT_EQ(insert("h", {target("id", intVal(2))}), -1);
        EXPECT_EQ(error(), "Hole stack of h is damaged");
        // A refused insert neither overwrites the row nor falls back to appending.
        EXPECT_EQ(read_file(home.file("h.dat")), before);
    }
}

TEST(TmpTables, JoinedDefinitionPrivateFileAndRemoval) {
    Home home;
    ASSERT_EQ(create("a", {column("x", VALUE_INT, 4, FIELD_NOT_NULL), column("y", VALUE_CHAR, 3)}),
              0);
    ASSERT_EQ(create("b", {column("z", VALUE_REAL, 8, FIELD_NOT_NULL | FIELD_PRIMARY_KEY)}), 0);
    CacheEntry *a = loadStatementTable("a", "db");
    CacheEntry *b = loadStatementTable("b", "db");
    CacheEntry *ab = createTmpTable(a, b, nullptr);
    ASSERT_NE(ab, nullptr) << error();
    std::string names;
    for (FieldDef *f = ab->def; f; f = f->next)
        names += std::string(f->table) + "." + f->name + "/" + std::to_string(f->flags) + " ";
    // The columns from the left table lose their flags, so the not-null of x is gone, while z from
    // the right table keeps 3. The key flag does not mean a key file: keyFd is -1 below.
    EXPECT_EQ(names, "a.x/0 a.y/0 b.z/3 ");
    // INT, CHAR(3) and REAL, each with its flag byte, make 18.
    EXPECT_EQ(ab->rowLen, 5 + 4 + 9);
    EXPECT_EQ(ab->isTemp, 1);
    EXPECT_EQ(ab->keyFd, -1);
    EXPECT_EQ(ab->stackFd, -1);
    const std::string dir = tmpTableDir();
    EXPECT_EQ(mode(dir), 0700);
    std::string path = dir + "/" + ab->table + ".dat";
    EXPECT_EQ(mode(path), 0600);

    // A later join step keeps the names the fields came with; a filter
    // keeps definition order.
    FieldDef *filter = chain<FieldDef>({target("z", nullptr, "b"), target("x", nullptr, "a")});
    // ab already contains b.z and b brings it again, so the single filter entry for z selects
    // both. y is dropped because the filter does not name it.
    CacheEntry *abb = createTmpTable(ab, b, filter);
    ASSERT_NE(abb, nullptr);
    names.clear();
    for (FieldDef *f = abb->def; f; f = f->next)
        names += std::string(f->table) + "." + f->name + " ";
    EXPECT_EQ(names, "a.x b.z b.z ");
    // The filter stays the caller's; createTmpTable only reads it.
    freeFields(filter);

    ASSERT_EQ(writeRow(ab, nullptr, -1), 0);
    freeTmpTable(ab);
    EXPECT_FALSE(exists(path));
    // The file still there belongs to abb, which was not freed.
    EXPECT_EQ(entries(dir), 1);
    // Whatever the statement left behind goes with it.
    releaseStatementTables();
    // The directory itself remains: entries would give -1 if it were gone.
    EXPECT_EQ(entries(dir), 0);
}

TEST(TmpTables, RowWiderThanTheWindowIsRefused) {
    Home home;
    // One such row fits the window, at 140002 bytes with its flag and active bytes. Joined with
    // itself it needs 2 * 140001 + 1 = 280003, which does not fit.
    ASSERT_EQ(create("wide", {column("c", VALUE_CHAR, 140000)}), 0);
    CacheEntry *w = loadStatementTable("wide", "db");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(createTmpTable(w, w, nullptr), nullptr);
    EXPECT_EQ(error(), "Joined row too long for a temporary table");
    // The refusal leaves no private file behind.
    EXPECT_EQ(entries(tmpTableDir()), 0);
    releaseStatementTables();
}

} // namespace
