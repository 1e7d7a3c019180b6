// CREATE, DROP, INSERT, DELETE and UPDATE as the table files show them, and
// the text of a result row.
#include "storage_doubles.h"

#include "daemon.h"
#include "reply.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <functional>
#include <set>
#include <sys/stat.h>

using namespace stg;
using vesktest::read_file;
using vesktest::write_file;

namespace {

// Collects the names in the database directory, leaving out those that begin with a dot. readdir
// gives entries in no promised order, so they go into a sorted set that a test can compare with a
// fixed list.
std::set<std::string> files(const Home &home) {
    std::set<std::string> out;
    DIR *d = opendir((home.root + "/veskdb/db").c_str());
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            out.insert(e->d_name);
    closedir(d);
    return out;
}

// Joins the hex of the record, key and free-slot files into one string, with "|" after each so
// that bytes cannot seem to belong to the neighbouring file. Equal snapshots mean that no record,
// key or free slot changed. The definition file is not covered.
std::string snapshot(const Home &home, const char *table) {
    std::string s;
    for (const char *ext : {".dat", ".key", ".stk"})
        s += hex(read_file(home.file(std::string(table).append(ext)))) + "|";
    return s;
}

// Makes the table t that the Drop, Insert, Update and Delete tests share. A failed ASSERT returns
// only from this helper, not from the test that called it, so the test runs on and may report
// further failures.
void createT() {
    ASSERT_EQ(create("t", {column("id", VALUE_INT, 4, FIELD_PRIMARY_KEY | FIELD_NOT_NULL),
                           column("b", VALUE_CHAR, 4), column("r", VALUE_REAL, 8),
                           column("nn", VALUE_INT, 4, FIELD_NOT_NULL)}),
              0)
        << error();
}

// Record of t: active, id, b, r, nn = 1 + 5 + 5 + 9 + 5 bytes.
constexpr size_t T_RECORD = 25;

// Leaves r out of the list, which is accepted because r is neither the key nor NOT NULL. The id
// must be new to the table, or the insert is refused.
void insertRow(int id, const char *b, int nn) {
    ASSERT_EQ(
        insert("t", {target("id", intVal(id)), target("b", charVal(b)), target("nn", intVal(nn))}),
        0)
        << error();
}

TEST(Create, FilesAndRefusals) {
    Home home;
    // Two columns may share a name, as "a" does here. The table has no primary key, so no .key
    // file is expected beside the other two, and there is no .stk file before a row has been
    // deleted.
    ASSERT_EQ(create("plain", {column("a", VALUE_INT, 4), column("a", VALUE_CHAR, 2)}), 0);
    EXPECT_EQ(files(home), (std::set<std::string>{"plain.dat", "plain.def"}));
    EXPECT_EQ(okReplies(), 1);

    EXPECT_EQ(create("plain", {column("z", VALUE_INT, 4)}), -1);
    EXPECT_EQ(error(), "Table \"plain\" exists");
    // Two columns take 128 bytes of definition. The refused create lists a single column, so the
    // unchanged size shows that it did not write its own definition over the old one.
    EXPECT_EQ(read_file(home.file("plain.def")).size(), 128u);

    // Builds the list by putting each column in front, so it runs from the highest number down to
    // 0. The caller owns the result and must free it.
    auto columns = [](int n) {
        FieldDef *head = nullptr;
        for (int i = 0; i < n; i++) {
            FieldDef *c = column(numbered("c", i).c_str(), VALUE_INT, 4);
            c->next = head;
            head = c;
        }
        return head;
    };
    struct Case {
        const char *what;
        std::function<FieldDef *()> cols;
        const char *error;
    } refused[] = {
        {"41 columns", [&] { return columns(41); }, "Too many fields in table (40 Max)"},
        {"CHAR(0)", [] { return column("s", VALUE_CHAR, 0); }, "Bad length for field 's'"},
        {"41 columns, one of them CHAR(0)",
         [&] {
             // The CHAR(0) column goes to the head of the list, where a walk over the columns
             // would meet it first. The expected text is still the one about the count, so the
             // count is tested before any length.
             FieldDef *cols = columns(40);
             FieldDef *bad = column("s", VALUE_CHAR, 0);
             bad->next = cols;
             return bad;
         },
         "Too many fields in table (40 Max)"},
        {"row past the window",
         [] {
             // A row is one active byte plus a flag byte and the data of each column: 1 + (1 +
             // 200000) + (1 + 62142) = 262145, one byte over the limit.
             return chain<FieldDef>(
                 {column("s", VALUE_CHAR, 200000), column("u", VALUE_CHAR, 62142)});
         },
         "Row of table \"x\" too long (262144 bytes Max)"},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.what);
        FieldDef *cols = c.cols();
        // The column list stays with the test whether the create works or not, so it is freed
        // after the call in both cases.
        EXPECT_EQ(veskCreate(replySock, "x", cols, "db"), -1);
        EXPECT_EQ(error(), c.error);
        freeFields(cols);
        EXPECT_EQ(files(home), (std::set<std::string>{"plain.dat", "plain.def"}));
    }
    // Forty columns is the most a table may have. The name x was refused in every case above, so
    // this success also shows that those attempts left nothing behind that blocks the name.
    FieldDef *forty = columns(40);
    EXPECT_EQ(veskCreate(replySock, "x", forty, "db"), 0);
    freeFields(forty);
    // One byte less than the refused row: 1 + (1 + 200000) + (1 + 62141) = 262144, exactly the
    // limit.
    FieldDef *widest =
        chain<FieldDef>({column("s", VALUE_CHAR, 200000), column("u", VALUE_CHAR, 62141)});
    EXPECT_EQ(veskCreate(replySock, "y", widest, "db"), 0) << error();
    freeFields(widest);
}

TEST(Drop, RemovesFilesAndTheCachedDefinition) {
    Home home;
    createT();
    insertRow(1, "a", 1);
    // Inserting and deleting a second row gives the table a free-slot file, so the drop has to
    // remove that one as well as the definition, record and key files.
    ASSERT_EQ(insert("t", {target("id", intVal(2)), target("nn", intVal(2))}), 0);
    ASSERT_EQ(remove("t", cond("id", OP_EQ, intVal(2))), 0);
    ASSERT_EQ(veskDrop(replySock, "t", "db"), 0);
    EXPECT_TRUE(files(home).empty());
    // A definition left in the cache would be found again under the name t and give the next table
    // of that name the old columns.
    for (const CacheEntry &e : tableCache)
        EXPECT_EQ(e.def, nullptr);
    EXPECT_EQ(veskDrop(replySock, "t", "db"), -1);
    EXPECT_EQ(error(), "Unknown table \"t\"");

    // The new t has one CHAR(2) column, so a stale definition could not store this row properly.
    // The expected record is the active byte 01, then the flag 01, 71 for 'q' and one zero byte of
    // padding.
    ASSERT_EQ(create("t", {column("only", VALUE_CHAR, 2)}), 0);
    ASSERT_EQ(insert("t", {target("only", charVal("q"))}), 0) << error();
    EXPECT_EQ(hex(read_file(home.file("t.dat"))), "01"
                                                  "017100");
}

TEST(Insert, RefusalsLeaveEveryFileAsItWas) {
    Home home;
    createT();
    insertRow(1, "a", 1);
    insertRow(2, "b", 2);
    ASSERT_EQ(remove("t", cond("id", OP_EQ, intVal(2))), 0); // one hole
    // Taken while a free slot is on record, so the comparison also catches a refused insert that
    // used up the slot without writing a row.
    const std::string before = snapshot(home, "t");
    struct Case {
        const char *what;
        std::function<FieldDef *()> values;
        const char *error;
    } cases[] = {
        {"key not listed",
         [] {
             return chain<FieldDef>({target("b", charVal("x")), target("nn", intVal(1))});
         },
         "Field \"id\" cannot be null"},
        {"NOT NULL not listed", [] { return target("id", intVal(3)); },
         "Field \"nn\" cannot be null"},
        {"key twice",
         [] {
             return chain<FieldDef>({target("id", intVal(1)), target("nn", intVal(1))});
         },
         "Non unique key value in field 'id'"},
        {"key NULL",
         [] {
             return chain<FieldDef>({target("id", nullVal()), target("nn", intVal(1))});
         },
         "Field \"id\" cannot be null"},
        {"5.5 into INT", [] { return target("id", realVal(5.5)); },
         "Literal value for 'id' does not match field type!"},
        {"'x' into REAL",
         [] {
             return chain<FieldDef>({target("id", intVal(3)), target("r", charVal("x"))});
         },
         "Literal value for 'r' does not match field type!"},
        {"5 into CHAR",
         [] {
             return chain<FieldDef>({target("id", intVal(3)), target("b", intVal(5))});
         },
         "Literal value for 'b' does not match field type!"},
        {"unknown field", [] { return target("zz", intVal(1)); }, "Unknown field \"t.zz\""},
        {"other table", [] { return target("id", intVal(1), "u"); }, "Unknown field \"u.id\""},
        {"no value",
         [] {
             return chain<FieldDef>({target("id"), target("nn", intVal(1))});
         },
         "No value specified for field 'id'"},
        {"listed twice",
         [] {
             return chain<FieldDef>({target("id", intVal(3)), target("id", intVal(4))});
         },
         "Field 'id' not unique"},
        {"listed twice and a later field without value",
         [] {
             // The repeated id stands before nn in the list, yet the complaint expected is about
             // nn. Missing values are therefore looked for over the whole list before repeated
             // names are reported.
             return chain<FieldDef>(
                 {target("id", intVal(3)), target("id", intVal(4)), target("nn")});
         },
         "No value specified for field 'nn'"},
    };
    // Some type cases, such as 5.5 into INT, leave out nn as well and still expect the type
    // message, so a literal's type is checked before the NOT NULL rule. Changing that order
    // changes the replies.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Reading the count also starts it afresh, so the check for 0 below covers this case alone
        // and not the replies of the setup.
        okReplies();
        FieldDef *values = c.values();
        EXPECT_EQ(veskInsert(replySock, "t", values, "db"), -1);
        // veskInsert is called directly here, so the test itself has to end the statement and let
        // go of its tables before the next case.
        releaseStatementTables();
        EXPECT_EQ(error(), c.error);
        EXPECT_EQ(okReplies(), 0);
        EXPECT_EQ(snapshot(home, "t"), before);
        freeFields(values);
    }
    // An int for a REAL field is stored as a double; a long text is cut.
    ASSERT_EQ(insert("t", {target("id", intVal(3)), target("r", intVal(5)), target("nn", intVal(0)),
                           target("b", charVal("abcdefgh"))}),
              0);
    // The row lands at offset 25, the slot that id 2 left free. Its fields follow the order of the
    // columns, not of the list: id 3, "abcd" cut from eight characters to four, 5 as the double
    // 5.0, and nn 0 with its flag set, which tells it from NULL.
    EXPECT_EQ(hex(read_file(home.file("t.dat")).substr(T_RECORD, T_RECORD)), "01"
                                                                             "0103000000"
                                                                             "0161626364"
                                                                             "010000000000001440"
                                                                             "0100000000");
}

TEST(Update, WritesMatchingRowsAndKeepsKeysUnique) {
    Home home;
    createT();
    insertRow(1, "abcd", 10);
    insertRow(2, "xy", 20);
    ASSERT_EQ(insert("t", {target("id", intVal(3)), target("nn", intVal(30))}), 0);
    std::string dat = read_file(home.file("t.dat"));

    // NULL clears a field to exactly what an INSERT without it stores; a
    // shorter text leaves no tail of the old one.
    ASSERT_EQ(update("t", {target("b", nullVal())}, cond("id", OP_EQ, intVal(2))), 0) << error();
    ASSERT_EQ(update("t", {target("b", charVal("z"))}, cond("id", OP_EQ, intVal(1))), 0);
    std::string now = read_file(home.file("t.dat"));
    // Field b starts at byte 6 of a record, after the active byte and the five bytes of id. Row 3
    // was inserted without b, so its five bytes in the earlier copy serve as the model for a
    // cleared field.
    EXPECT_EQ(hex(now.substr(T_RECORD + 6, 5)), hex(dat.substr(2 * T_RECORD + 6, 5)));
    EXPECT_EQ(hex(now.substr(6, 5)), "017a000000");

    // Refused rows are not written.
    std::string before = snapshot(home, "t");
    EXPECT_EQ(update("t", {target("nn", nullVal())}, cond("b", OP_EQ, charVal("z"))), -1);
    EXPECT_EQ(error(), "Field \"nn\" cannot be null");
    EXPECT_EQ(update("t", {target("id", intVal(2))}, cond("id", OP_EQ, intVal(1))), -1);
    EXPECT_EQ(error(), "Non unique key value in field 'id'");
    // Without a condition the update visits every row. The first one takes the key 5, the second
    // is refused, and the change to the first stays: the key file below reads 5, 2, 3. A failed
    // update is not rolled back.
    EXPECT_EQ(update("t", {target("id", intVal(5))}, nullptr), -1)
        << "the second row would repeat 5";
    EXPECT_EQ(hex(read_file(home.file("t.key"))), "0105000000"
                                                  "0102000000"
                                                  "0103000000");
    // Setting the key back to 1 must restore every byte, which also shows that the refused updates
    // wrote nothing apart from that one key change.
    ASSERT_EQ(update("t", {target("id", intVal(1))}, cond("id", OP_EQ, intVal(5))), 0);
    EXPECT_EQ(snapshot(home, "t"), before);

    // A new key value moves the row's key record with it; the last of two
    // assignments wins.
    ASSERT_EQ(update("t", {target("id", intVal(8)), target("id", intVal(9))},
                     cond("nn", OP_EQ, intVal(20))),
              0);
    // The new key is written over the old one in place: the second key record still belongs to the
    // second row, and the neighbours 1 and 3 are untouched.
    EXPECT_EQ(hex(read_file(home.file("t.key"))), "0101000000"
                                                  "0109000000"
                                                  "0103000000");
    // Key 2 is gone, so this matches no row. That counts as success, and nn, at byte 20 of the
    // record, stays 20, or hex 14.
    ASSERT_EQ(update("t", {target("nn", intVal(99))}, cond("id", OP_EQ, intVal(2))), 0);
    EXPECT_EQ(hex(read_file(home.file("t.dat")).substr(T_RECORD + 20, 5)), "0114000000");
    // The same row is now found under its new key 9, and nn becomes 77, or hex 4d.
    ASSERT_EQ(update("t", {target("nn", intVal(77))}, cond("id", OP_EQ, intVal(9))), 0);
    EXPECT_EQ(hex(read_file(home.file("t.dat")).substr(T_RECORD + 20, 5)), "014d000000");
}

TEST(Delete, KeyPathScanAndAllRows) {
    Home home;
    createT();
    for (int i = 0; i < 6; i++)
        insertRow(i, i % 2 ? "x" : "y", i);
    // Gives one digit for each record slot, taken from its active byte, so a deleted row shows as
    // 0 in its place.
    auto actives = [&] {
        std::string dat = read_file(home.file("t.dat")), s;
        for (size_t r = 0; r * T_RECORD < dat.size(); r++)
            s += dat[r * T_RECORD] ? '1' : '0';
        return s;
    };
    // Row 3 holds 'x', so finding it by its key is not enough to delete it: the rest of the
    // condition must hold too.
    ASSERT_EQ(remove("t", chain<Cond>({cond("id", OP_EQ, intVal(3)),
                                       cond("b", OP_EQ, charVal("y"), BOOL_AND)})),
              0);
    EXPECT_EQ(actives(), "111111");
    ASSERT_EQ(remove("t", chain<Cond>({cond("id", OP_EQ, intVal(3)),
                                       cond("b", OP_EQ, charVal("x"), BOOL_AND)})),
              0);
    EXPECT_EQ(actives(), "111011");
    // Row 0 matches by its id, rows 1 and 5 by 'x', and row 3 is already gone. A lookup of the key
    // 0 alone would miss rows 1 and 5, so an OR needs the full scan.
    ASSERT_EQ(remove("t", chain<Cond>({cond("id", OP_EQ, intVal(0)),
                                       cond("b", OP_EQ, charVal("x"), BOOL_OR)})),
              0);
    EXPECT_EQ(actives(), "001010");
    // Each deletion appends its slot number as a four-byte little-endian integer: 3 from the
    // earlier delete, then 0, 1 and 5 in the order of the scan.
    EXPECT_EQ(hex(read_file(home.file("t.stk"))), "03000000"
                                                  "00000000"
                                                  "01000000"
                                                  "05000000");
    EXPECT_EQ(remove("t", cond("b", OP_LIKE, charVal("("))), -1);
    EXPECT_EQ(error(), "Evaluation of LIKE clause failed");

    // Only slots 2 and 4 are still active, and only they are added to the free-slot file. Listing
    // a slot twice would offer the same place to two later rows. The record file keeps its full
    // size.
    ASSERT_EQ(remove("t", nullptr), 0);
    EXPECT_EQ(actives(), "000000");
    EXPECT_EQ(read_file(home.file("t.dat")).size(), 6 * T_RECORD);
    std::string key = read_file(home.file("t.key"));
    ASSERT_EQ(key.size(), 30u);
    // A key record is a flag byte and the four bytes of the integer, so every fifth byte is a
    // flag, and all must be cleared to free the keys for reuse.
    for (int r = 0; r < 6; r++)
        EXPECT_EQ(key[r * 5], 0);
    EXPECT_EQ(hex(read_file(home.file("t.stk"))), "03000000"
                                                  "00000000"
                                                  "01000000"
                                                  "05000000"
                                                  "02000000"
                                                  "04000000");
}

TEST(FormatPacket, RowTexts) {
    FieldDef *row = chain<FieldDef>({target("i", intVal(7)), target("n", nullVal()),
                                     target("c", charVal("abcdef")), target("r", realVal(2.5)),
                                     target("e", charVal(""))});
    for (FieldDef *f = row; f; f = f->next)
        f->length = 8;
    // The third field, c, is cut to two characters, so "abcdef" goes out as "2:ab". NULL and the
    // empty text both give "0:" and cannot be told apart in a packet.
    row->next->next->length = 2;
    char buf[64] = {};
    ASSERT_EQ(formatPacket(buf, sizeof buf, row), 0);
    EXPECT_STREQ(buf, "1:70:2:ab8:2.5000000:\n");
    // The whole row takes 22 characters, so it cannot fit in 12 bytes.
    char small[12] = {};
    EXPECT_EQ(formatPacket(small, sizeof small, row), -1);
    EXPECT_EQ(error(), "Row too long for a packet");
    freeFields(row);

    FieldDef *big = target("r", realVal(1e308));
    std::string huge(400, '\0');
    ASSERT_EQ(formatPacket(huge.data(), huge.size(), big), 0);
    // 1e308 prints as 309 digits, a point and six decimals, 316 characters in all. The prefix
    // "316:" adds 4 and the newline 1.
    EXPECT_EQ(strlen(huge.c_str()), 4u + 316u + 1u);
    freeFields(big);
}

// A selected row's packet is made straight from the row data when no debug
// word is set, and from the fields' Values otherwise: both must give the
// text printf always gave.
TEST(FormatPacket, RowDataGivesTheTextOfTheValues) {
    struct Case {
        int type;
        int length;
        Value *value;
        std::string text;
    };
    Case cases[] = {
        {VALUE_INT, 4, intVal(0), "1:0"},
        {VALUE_INT, 4, intVal(-1), "2:-1"},
        {VALUE_INT, 4, intVal(2147483647), "10:2147483647"},
        {VALUE_INT, 4, intVal(-2147483647 - 1), "11:-2147483648"},
        {VALUE_INT, 4, nullVal(), "0:"},
        {VALUE_REAL, 8, realVal(2.5), "8:2.500000"},
        {VALUE_REAL, 8, realVal(-0.0), "9:-0.000000"},
        {VALUE_REAL, 8, realVal(-1e-7), "9:-0.000000"},
        {VALUE_REAL, 8, realVal(1e-300), "8:0.000000"},
        {VALUE_REAL, 8, realVal(123456.789), "13:123456.789000"},
        {VALUE_REAL, 8, realVal(-1e15), "24:-1000000000000000.000000"},
        {VALUE_REAL, 8, realVal(1267650600228229401496703205376.0), // 2 to the 100th
         "38:1267650600228229401496703205376.000000"},
        {VALUE_REAL, 8, nullVal(), "0:"},
        {VALUE_CHAR, 4, charVal("abcd"), "4:abcd"},
        {VALUE_CHAR, 4, charVal("ab"), "2:ab"},
        {VALUE_CHAR, 4, charVal(""), "0:"},
        {VALUE_CHAR, 1, nullVal(), "0:"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        // No table is bound in this test, so the type and length that binding would supply are set
        // by hand.
        FieldDef *field = target("f", c.value);
        field->type = c.type;
        field->length = c.length;
        const int offsets[] = {0};
        // The next field's bytes follow a full CHAR without a NUL between.
        unsigned char row[1 + 8 + 1];
        // Only the flag and the field's own bytes are cleared. The X bytes behind them would turn
        // up in the text if a CHAR that fills its field were read past its length.
        memset(row, 'X', sizeof row);
        memset(row, 0, 1 + static_cast<size_t>(c.length));
        fillRow(row, field, offsets);
        char direct[400] = {};
        ASSERT_EQ(formatRowData(direct, sizeof direct, row, field, offsets), 0);
        EXPECT_EQ(direct, c.text + "\n");
        // Reads the value back out of the row bytes, so the second text is made from what was
        // stored and not from the literal the case began with.
        extractValues(row, field, offsets);
        char viaValues[400] = {};
        ASSERT_EQ(formatPacket(viaValues, sizeof viaValues, field), 0);
        EXPECT_EQ(viaValues, c.text + "\n");
        char small[4] = {};
        // Four bytes hold "0:", the newline and the closing NUL, but nothing longer. Even "1:0"
        // needs five, so only the fields without text succeed.
        EXPECT_EQ(formatRowData(small, sizeof small, row, field, offsets),
                  c.text.size() > 2 ? -1 : 0);
        freeFields(field);
    }
}

} // namespace

namespace {

TEST(RealKey, IntLiteralsBecomeDoublesForTheKeyFile) {
    Home home;
    ASSERT_EQ(create("r", {column("k", VALUE_REAL, 8, FIELD_PRIMARY_KEY | FIELD_NOT_NULL)}), 0);
    ASSERT_EQ(insert("r", {target("k", intVal(2))}), 0) << error();
    ASSERT_EQ(insert("r", {target("k", realVal(3.5))}), 0);
    // The key file holds a flag and eight bytes for each key. The integer 2 is stored as the
    // double 2.0, whose little-endian bytes end in 40, and so it clashes with the 2.0 inserted
    // next.
    EXPECT_EQ(hex(read_file(home.file("r.key"))), "01"
                                                  "0000000000000040"
                                                  "01"
                                                  "0000000000000c40");
    EXPECT_EQ(insert("r", {target("k", realVal(2.0))}), -1);
    EXPECT_EQ(error(), "Non unique key value in field 'k'");
    // The key path finds the row under the converted value.
    ASSERT_EQ(remove("r", cond("k", OP_EQ, intVal(2))), 0);
    // The deleted row is the first record: its active byte is now 0 and slot 0 is on the free
    // list. Had the integer 2 been compared with the stored double byte by byte, no row would have
    // been found.
    EXPECT_EQ(hex(read_file(home.file("r.dat")).substr(0, 1)), "00");
    EXPECT_EQ(hex(read_file(home.file("r.stk"))), "00000000");
}

} // namespace
