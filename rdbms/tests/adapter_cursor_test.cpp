// The cursor table, the trace rules of routing, and descriptors built from
// results that the engine itself cannot produce.
#include "capture.h"
#include "charmap.h"
#include "errstdou.h"
#include "libvesk.h"
#include "sqlcursor.h"
#include "vesk_client.h"
#include "vesklite.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// LocDbInit ends the process on a bad number, so each one runs in a child and is judged by exit
// status 1 and the exact stderr text. 0 and 6 are the nearest numbers outside the range.
TEST(CursorTable, NumbersOutsideOneToFiveAreFatal) {
    for (int cu : {0, 6, -1}) {
        Captured r = run_in_child([cu] { LocDbInit(cu); });
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << cu;
        EXPECT_EQ(r.err, "LocDbInit invalid cursor number: " + std::to_string(cu) + "\r\n");
    }
}

// No engine runs here: every command fails, but the trace is written first.
TEST(Routing, ConnectTextsNeverReachTheLog) {
    std::string dir = vesktest::make_temp_dir("adapterlog");
    std::string path = dir + "/zzvsk_tevsrv";
    debug_log = open_debug_log(path.c_str());
    ASSERT_NE(debug_log, nullptr);
    debug_level = 4;
    unsigned char saved[256];
    memcpy(saved, map_to_db, sizeof saved);
    // An identity map but for one byte: 0xE4 becomes 0x84, so the log shows whether a text was
    // traced before or after translation.
    for (int b = 0; b < 256; b++)
        map_to_db[b] = static_cast<unsigned char>(b);
    map_to_db[0xE4] = 0x84;

    SqlCursor *c = init_cursor(2);
    capture_stderr([c] {
        // The connect forms vary in case and leading white space. "connected" counts as one too,
        // since the keyword needs no word boundary. The select is the control that must be logged.
        for (const char *text : {"CONNECT shop@db.example", "Connect shop", "connected",
                                 " \tconnect shop", "select 'B\xE4r' from t"}) {
            std::string t = text;
            db_cmd(c, t.data(), nullptr, nullptr, nullptr);
            EXPECT_EQ(c->AC, AC_ERROR) << text;
        }
    });
    loc_db_release(c);
    // Tracing goes off before the file is closed, so nothing can write to a closed stream. The log
    // and the map are globals that later tests share.
    debug_level = 0;
    fclose(debug_log);
    debug_log = nullptr;
    memcpy(map_to_db, saved, sizeof saved);

    std::string log = vesktest::read_file(path);
    vesktest::remove_tree(dir);
    // These three lines prove that tracing worked; without them the absence checks below would
    // also pass on an empty log.
    EXPECT_NE(log.find("Init cursor: 2\n"), std::string::npos);
    EXPECT_NE(log.find("db_cmd: <select 'B\x84r' from t>\n"), std::string::npos) << log;
    EXPECT_NE(log.find("LocDbCmd STRING:<select 'B\x84r' from t>\n"), std::string::npos);
    // Lower-casing lets one search find a leaked text in whatever case it was written.
    std::string lower = log;
    for (char &ch : lower)
        ch = char(tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(lower.find("shop"), std::string::npos) << log;
    EXPECT_EQ(lower.find("connected"), std::string::npos) << log;
    EXPECT_EQ(lower.find("<connect"), std::string::npos) << log;
}

TEST(Routing, EmptyTextCallsNoHandler) {
    // Static, so the lambda below needs no capture and still converts to a plain function pointer.
    static int calls = 0;
    SqlCursor *c = LocDbInit(1);
    // A known state set beforehand shows that db_cmd leaves AC alone on empty text, while LocDbCmd
    // changes it to AC_RESET.
    c->AC = AC_DONE;
    char empty[1] = "";
    auto count = [](SqlCursor *) { calls++; };
    db_cmd(c, empty, count, count, count);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(c->AC, AC_DONE);

    // The omra loop calls the adapter itself: the cursor is reset, nothing runs.
    EXPECT_EQ(LocDbCmd(c, empty), 0);
    EXPECT_EQ(c->AC, AC_RESET);
    EXPECT_EQ(c->dbsock, 0) << "no connection was opened";
}

// A result put together by hand, in the shape libvesk hands out.
struct HandResult {
    std::vector<std::string> names;
    std::vector<veskField> fields;
    veskResult res{};
    veskResult *saved = nullptr;
    SqlCursor *c;

    HandResult(SqlCursor *cursor, std::vector<std::string> n, std::vector<veskField> f)
        : names(std::move(n)), fields(std::move(f)), c(cursor) {
        // Needs at least as many names as fields. The fields are chained in order, for three of
        // them 0 to 1 to 2 to null.
        for (size_t i = 0; i < fields.size(); i++) {
            fields[i].name = names[i].data();
            fields[i].next = i + 1 < fields.size() ? &fields[i + 1] : nullptr;
        }
        res.fields = res.fieldCursor = fields.data();
        res.numFields = int(fields.size());
        saved = loc_results[c->CU];
        loc_results[c->CU] = &res;
    }
    ~HandResult() { loc_results[c->CU] = saved; }
};

TEST(Descriptors, NamesAreCutAndUnknownTypesReported) {
    SqlCursor *c = LocDbInit(5);
    HandResult r(c, {std::string(35, 'n'), "odd", "extra"},
                 {{nullptr, nullptr, 2, 40, 0, nullptr},
                  {nullptr, nullptr, 9, 5, 0, nullptr},
                  {nullptr, nullptr, 1, 4, 0, nullptr}});
    c->FI = 9; // more than the result has: the descriptors stop at its fields
    // The 35-character name is cut to 30, and FI drops from 9 to the 3 fields present. Type 9 is
    // reported once but kept as it is, with its length 5 as the width; the entry after the last
    // field has type 0.
    std::string err = capture_stderr([c] { LocDbDescribe(c); });
    EXPECT_EQ(err, "sql_map_type Unknown Vesk data type: 9\r\n");
    ASSERT_EQ(c->FI, 3);
    EXPECT_EQ(std::string(c->desc[0].name), std::string(30, 'n'));
    EXPECT_EQ(c->desc[0].width, 40);
    EXPECT_EQ(c->desc[1].type, 9);
    EXPECT_EQ(c->desc[1].width, 5);
    EXPECT_EQ(c->desc[1].length, 5);
    EXPECT_EQ(c->desc[3].type, 0);
}

TEST(Descriptors, DescribeModeValueTexts) {
    SqlCursor *c = LocDbInit(5);
    HandResult r(c, {std::string(31, 'f'), "weird"},
                 {{nullptr, nullptr, 2, 12, VESK_FIELD_NOT_NULL, nullptr},
                  {nullptr, nullptr, 9, 1234567, VESK_FIELD_PRIMARY_KEY, nullptr}});
    describe_mode_fields(c);
    // FI counts the seven columns of a describe row, not the two fields of the result.
    ASSERT_EQ(c->FI, 7);
    using Row = std::vector<std::string>;
    // The 31-character name is cut to 29. Lengths are padded to six places, so 12 gains four
    // blanks, while the seven digits of 1234567 stay whole. Nullable is N only with the not-null
    // flag, so the second field, which has just the key flag, shows Y in both columns.
    const Row want[] = {
        {std::string(29, 'f'), "char", "12    ", "N", "", "", "N"},
        {"weird", "Unknown", "1234567", "Y", "", "", "Y"},
    };
    for (const Row &w : want) {
        ASSERT_EQ(describe_mode_fetch(c), 0);
        Row got;
        for (int i = 0; i < 7; i++)
            got.emplace_back(c->desc[i].value);
        EXPECT_EQ(got, w);
    }
    // Each fetch used up one field, so the third finds none left.
    EXPECT_EQ(describe_mode_fetch(c), SQL_NOT_FOUND);
}

TEST(Descriptors, FetchWithoutResultIsTheEnd) {
    SqlCursor *c = LocDbInit(4);
    reset_cursor(c);
    EXPECT_EQ(db_fetch(c), SQL_NOT_FOUND);
    // Asked twice because the end must be repeatable.
    EXPECT_EQ(db_fetch(c), SQL_NOT_FOUND);
}

} // namespace
