// Record transport: header bytes, the send buffer's rules, read-ahead, refused
// and short records, and what the record trace never shows.
#include "chanio.h"
#include "daemon.h"
#include "errstdou.h"
#include "pieces.h"
#include "sqlcursor.h"
#include "tevtcp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using vesktest::drain;

namespace {

// Fills up with NULs to the width. A value of exactly that width, such as "12345678" in 8, gets no
// NUL, which the reader must cope with; a longer one would be cut.
std::string slot(const std::string &v, size_t width) {
    std::string s = v;
    s.resize(width, '\0');
    return s;
}

// A header as a client writes it: each slot's text, NUL-padded to its width.
std::string head(const std::string &len, const std::string &cu, const std::string &ac,
                 const std::string &pr, const std::string &fi, const std::string &sqlerr, char type,
                 const std::string &tlen) {
    // Six slots of 8 bytes, one type byte and a 7-byte text length make 56 bytes. On the wire the
    // text comes next, then the body.
    return slot(len, 8) + slot(cu, 8) + slot(ac, 8) + slot(pr, 8) + slot(fi, 8) + slot(sqlerr, 8) +
           std::string(1, type) + slot(tlen, 7);
}

// sv[0] is the end the transport code works on and sv[1] plays the client, so a test sees the raw
// bytes of both directions.
struct TevTest : ::testing::Test {
    int sv[2] = {-1, -1};
    std::unique_ptr<SqlCursor> cur = std::make_unique<SqlCursor>();
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        *cur = SqlCursor{};
        cur->IOD = sv[0];
        // Both are globals that other tests change, so they are set again before each test.
        io_errors_fatal = 1;
        read_deadline = 0;
    }
    void TearDown() override {
        // Read-ahead is cleared by descriptor, and the next socket may get the same number;
        // leftover bytes would then show up as its first input.
        clear_read_ahead(sv[0]);
        close(sv[0]);
        if (sv[1] >= 0)
            close(sv[1]);
    }
    void peer_sends(const std::string &b) {
        ASSERT_EQ(write(sv[1], b.data(), b.size()), ssize_t(b.size()));
    }
    void peer_closes() {
        close(sv[1]);
        // Marks the end as closed, so TearDown does not close a number that may by then belong to
        // another descriptor.
        sv[1] = -1;
    }
};

TEST_F(TevTest, RecordsGoOutByteForByte) {
    struct Case {
        const char *name;
        int ac, pr, sqlerr;
        const char *msg, *err, *area;
        char type;
        const char *body;
        std::string wire;
    };
    // AC picks the source of the text: 3 takes errtext, 2 takes msgtext, the other values here the
    // record's own. The error text loses its outer white space, so "  no such table\n" goes out as
    // 13 bytes. A slot holds seven digits and a NUL, so 123456789 is sent as 9999999.
    const Case cases[] = {
        {"error text from errtext", 3, 0, -1, "", "  no such table\n", "", 'c', "",
         head("0", "1", "3", "0", "0", "-1", 'c', "13") + "no such table"},
        {"message from msgtext", 2, 1, 0, "done", "", "", 'c', "",
         head("0", "1", "2", "1", "0", "0", 'c', "4") + "done"},
        {"other AC: the record's own text", 5, 0, 0, "", "", "No more memory", 'l', "",
         head("0", "1", "5", "0", "0", "0", 'l', "14") + "No more memory"},
        {"empty text, a body", 0, 0, 0, "", "", "", 'h', "abcde",
         head("5", "1", "0", "0", "0", "0", 'h', "0") + "abcde"},
        {"a count too big for its slot", 1, 123456789, 0, "", "", "", 'c', "",
         head("0", "1", "1", "9999999", "0", "0", 'c', "0")},
    };
    for (const auto &c : cases) {
        cur->CU = 1;
        cur->AC = c.ac;
        cur->PR = c.pr;
        cur->SQLERR = c.sqlerr;
        strcpy(cur->msgtext, c.msg);
        strcpy(cur->errtext, c.err);
        strcpy(cur->recbuf.text, c.area);
        strcpy(cur->recbuf.body, c.body);
        snd_record(cur.get(), c.type, int(strlen(c.body)));
        // No read or flush comes before this, so these types leave at once, unlike the 'w' records
        // of the next test.
        EXPECT_EQ(drain(sv[1]), c.wire) << c.name;
        EXPECT_STREQ(cur->recbuf.text, "") << c.name;
        EXPECT_STREQ(cur->errtext, "") << c.name; // an error text is sent once
        EXPECT_STREQ(cur->msgtext, c.msg) << c.name;
    }
}

TEST_F(TevTest, RowRecordsWaitUntilTheNextRead) {
    cur->CU = 1;
    for (int i = 0; i < 3; i++) {
        strcpy(cur->recbuf.body, "row");
        snd_record(cur.get(), 'w', 3);
    }
    cur->SQLERR = 1403;
    snd_record(cur.get(), 'w', 0);
    EXPECT_EQ(drain(sv[1], 50), "");
    // The byte is there before get_msg is called, because its read would otherwise block; what
    // matters is that get_msg sends the pending records first.
    peer_sends("x");
    char c;
    EXPECT_EQ(get_msg(cur.get(), &c, 1), 1);
    std::string rows = drain(sv[1]);
    // Four headers of 56 bytes and three bodies of 3 give 233 bytes. Each row record takes 59, so
    // the last header starts at 177.
    EXPECT_EQ(rows.size(), size_t(4 * 56 + 3 * 3));
    EXPECT_EQ(rows.substr(3 * 59, 56), head("0", "1", "0", "0", "0", "1403", 'w', "0"));
}

TEST_F(TevTest, SendBufferRules) {
    std::string small(10, 'a'), big(4096, 'b'), fill(4000, 'c'), over(200, 'd');
    // A piece above 4095 bytes: the pending bytes, then the piece, at once.
    EXPECT_EQ(send_buf_buffered(sv[0], small.data(), 10), 10);
    EXPECT_EQ(send_buf_buffered(sv[0], big.data(), 4096), 4096);
    EXPECT_EQ(drain(sv[1]), small + big);
    // A piece that reaches 4096: exactly 4096 bytes leave, the rest waits.
    EXPECT_EQ(send_buf_buffered(sv[0], fill.data(), 4000), 4000);
    EXPECT_EQ(drain(sv[1], 50), "");
    EXPECT_EQ(send_buf_buffered(sv[0], over.data(), 200), 200);
    // 4000 pending bytes and the first 96 of the new piece make 4096; the other 104 stay until the
    // read below pushes them out.
    EXPECT_EQ(drain(sv[1]), fill + over.substr(0, 96));
    peer_sends("x");
    char c;
    get_msg(cur.get(), &c, 1);
    EXPECT_EQ(drain(sv[1]), over.substr(96));
}

TEST_F(TevTest, ReadsRecordsThroughReadAhead) {
    const std::string b = head("0", " -4", "0", "0", "0", "0", 'H', "0");
    peer_sends(head("5", "00000003", "2", "7", "1", "0", 'C', "2") + "okhello" + b);
    EXPECT_EQ(get_record(cur.get()), 'C');
    EXPECT_EQ(cur->CU, 3); // a slot without NUL ends at its width
    EXPECT_EQ(cur->AC, 2);
    EXPECT_EQ(cur->PR, 7);
    EXPECT_EQ(cur->FI, 1);
    EXPECT_STREQ(cur->msgtext, "ok");
    EXPECT_STREQ(cur->recbuf.body, "hello");
    int pending = -1;
    ioctl(sv[0], FIONREAD, &pending);
    EXPECT_EQ(pending, 0); // the second record waits in the read-ahead buffer
    EXPECT_EQ(get_record(cur.get()), 'H');
    EXPECT_EQ(cur->CU, -4);
    EXPECT_STREQ(cur->recbuf.body, ""); // LEN 0 ends the body, the old one is gone

    // A record that arrives in pieces is assembled across reads.
    std::string rec = head("3", "1", "0", "0", "0", "0", 'C', "0") + "abc";
    std::thread t([&] {
        for (size_t i = 0; i < rec.size(); i += 20) {
            ASSERT_TRUE(piecetest::reader_took_all(sv[0]));
            ASSERT_GT(write(sv[1], rec.data() + i, std::min<size_t>(20, rec.size() - i)), 0);
        }
    });
    EXPECT_EQ(get_record(cur.get()), 'C');
    EXPECT_STREQ(cur->recbuf.body, "abc");
    t.join();

    // Bytes left in the read-ahead buffer of a closed connection are dropped.
    peer_sends(b + b);
    EXPECT_EQ(get_record(cur.get()), 'H');
    clear_read_ahead(sv[0]);
    peer_closes();
    EXPECT_EQ(get_rec_head(cur.get()), -1);
}

// Records back to back: text and body, neither, and a body longer than the
// read-ahead buffer; each as the type letter, the text and the body read.
struct StreamRecord {
    char type;
    std::string text, body;
    bool operator==(const StreamRecord &) const = default;
};
const std::vector<StreamRecord> STREAM_RECORDS = {
    {'C', "ok", "select 1"}, {'H', "", ""}, {'C', "", std::string(READ_AHEAD_SIZE + 10, 'b')}};

std::string record_bytes(size_t records) {
    std::string out;
    for (size_t i = 0; i < records; i++) {
        const StreamRecord &r = STREAM_RECORDS[i];
        out += head(std::to_string(r.body.size()), "1", "2", "0", "0", "0", r.type,
                    std::to_string(r.text.size())) +
               r.text + r.body;
    }
    return out;
}

TEST_F(TevTest, RecordsSplitOrCutAnywhere) {
    auto read = [&](int fd, size_t max) {
        cur->IOD = fd;
        std::vector<StreamRecord> got;
        int type;
        while (got.size() < max && (type = get_record(cur.get())) > 0)
            got.push_back({char(type), cur->msgtext,
                           std::string(cur->recbuf.body, size_t(rec_slot(&cur->recbuf, REC_LEN)))});
        cur->IOD = sv[0];
        return got;
    };
    piecetest::expect_read_at_every_place(STREAM_RECORDS, record_bytes, read, sv[1], sv[0], 150);
}

TEST_F(TevTest, RefusedAndShortRecords) {
    struct Case {
        const char *name;
        std::string bytes;
    };
    // The first four rows announce lengths that are refused; the last two announce acceptable ones
    // but the stream ends too early. The eight-digit LEN fills its slot with no NUL.
    const Case cases[] = {
        {"text length 256", head("0", "1", "0", "0", "0", "0", 'C', "256") + std::string(256, 't')},
        {"negative text length", head("0", "1", "0", "0", "0", "0", 'C', "-1")},
        {"LEN above 65540", head("65541", "1", "0", "0", "0", "0", 'C', "0")},
        {"LEN of eight digits", head("12345678", "1", "0", "0", "0", "0", 'C', "0")},
        {"body cut short", head("10", "1", "0", "0", "0", "0", 'C', "0") + "abcd"},
        {"text cut short", head("0", "1", "0", "0", "0", "0", 'C', "9") + "abc"},
    };
    for (const auto &c : cases) {
        int sp[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
        ASSERT_EQ(write(sp[1], c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size()));
        // Bytes already written stay readable after the close and are followed by end of input, so
        // the short rows fail at once and do not wait.
        close(sp[1]);
        cur->IOD = sp[0];
        // The header reads as complete in each row; the lengths are judged in get_rec_body, so a
        // caller must check that result too.
        EXPECT_EQ(get_rec_head(cur.get()), 56) << c.name;
        EXPECT_EQ(get_rec_body(cur.get()), -1) << c.name;
        clear_read_ahead(sp[0]);
        close(sp[0]);
    }
    // A client that closes between records: an ordinary end.
    cur->IOD = sv[0];
    peer_closes();
    EXPECT_EQ(get_record(cur.get()), -1);
}

TEST_F(TevTest, TraceShowsNoLoginNoConnectText) {
    char *text = nullptr;
    size_t size = 0;
    // The stream allocates the buffer; text and size are dependable only after a flush or fclose,
    // and the caller frees the buffer.
    FILE *log = open_memstream(&text, &size);
    debug_log = log;
    debug_level = 3;
    auto body_rec = [](char type, const std::string &body) {
        return head(std::to_string(body.size()), "1", "0", "0", "0", "0", type, "0") + body;
    };
    rec_conceal = 1; // the opening record
    peer_sends(body_rec('X', "joe/open-secret app"));
    EXPECT_EQ(get_record(cur.get()), 'X');
    rec_conceal = 0;
    // With rec_conceal off, the 'U' body and a 'C' body that starts with CONNECT after blanks must
    // still be hidden, while an ordinary statement is shown.
    peer_sends(body_rec('U', "joe/login-secret app") + body_rec('C', "  CONNECT db@dbhost") +
               body_rec('C', "select 1") + body_rec('H', ""));
    for (int i = 0; i < 4; i++)
        EXPECT_GT(get_record(cur.get()), 0);
    // Tracing is switched off before the stream is closed, so nothing can write to a closed file.
    debug_level = 0;
    debug_log = nullptr;
    fclose(log);
    std::string out(text, size);
    free(text);
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
    EXPECT_EQ(out.find("dbhost"), std::string::npos) << out;
    // Without these positive checks an empty trace would pass the test.
    EXPECT_NE(out.find("<select 1>"), std::string::npos) << out;
    EXPECT_NE(out.find("SQL RECBODY IOD:"), std::string::npos);
}

TEST_F(TevTest, BrokenConnection) {
    peer_closes();
    cur->AC = 2;
    io_errors_fatal = 0; // the listener: the connection is dropped, no signal
    snd_record(cur.get(), 'l', 0);
    char c;
    EXPECT_EQ(get_msg(cur.get(), &c, 1), -1);
    io_errors_fatal = 1;
    // The call runs in a child process, so its exit does not end the test program. Error 32 is
    // EPIPE on Linux.
    EXPECT_EXIT(snd_record(cur.get(), 'c', 0), ::testing::ExitedWithCode(1),
                "flush_snd_msg error: 32");
}

} // namespace
