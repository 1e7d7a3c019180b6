// Queries, result sets and catalog lists against a fake engine that answers
// with exact bytes, including answers the real engine never gives.
#include "fake_engine.h"
#include "libvesk.h"
#include "packet_io.h"
#include "result_text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Wire form of one value: its length in bytes, a colon, then the bytes. "ab" becomes "2:ab" and an
// empty value becomes "0:".
std::string counted(const std::string &s) {
    return std::to_string(s.size()) + ":" + s;
}

// Values follow one another without a separator, since the counts alone show where each ends. For
// 7, ab and an empty value the packet is "1:72:ab0:\n".
std::string rowPacket(std::initializer_list<std::string> values) {
    std::string text;
    for (const std::string &v : values)
        text += counted(v);
    return text + "\n";
}

// Six counted values describe a field: table, name, type, length, not-null and key. Type and
// length travel as decimal text, so t, id, 1, 4, true, true gives "1:t2:id1:11:41:Y1:Y".
std::string fieldPacket(const std::string &table, const std::string &name, int type, int length,
                        bool notNull, bool key) {
    return counted(table) + counted(name) + counted(std::to_string(type)) +
           counted(std::to_string(length)) + counted(notNull ? "Y" : "N") +
           counted(key ? "Y" : "N");
}

// A SELECT answer of the engine: header, rows, end, fields, end.
void sendResult(fake::Peer &peer, const std::vector<std::string> &rows,
                const std::vector<std::string> &fields) {
    // The header announces the number of fields before any row, so the client knows how many
    // values to expect in each row. Three fields give "1:3:\n".
    peer.send("1:" + std::to_string(fields.size()) + ":\n");
    for (const std::string &r : rows)
        peer.send(r);
    // This first end marker is what separates rows from field descriptions; the second one, after
    // the fields, completes the answer.
    peer.send("-100:\n");
    for (const std::string &f : fields)
        peer.send(f);
    peer.send("-100:\n");
}

// Covers three flag combinations: key and not null reads back as 3, neither as 0, and not null
// alone as 1.
const std::vector<std::string> threeFields = {
    fieldPacket("t", "id", 1, 4, true, true),
    fieldPacket("t", "name", 2, 10, false, false),
    fieldPacket("t", "note", 2, 20, true, false),
};

TEST(Result, RowsFieldsAndSeeks) {
    fake::Engine engine({[](fake::Peer &peer) {
        peer.greet();
        peer.recv();
        // Values are counted, so ':' and newlines inside them are data.
        sendResult(peer, {rowPacket({"7", "ab", ""}), rowPacket({"12", "a:b\n3:c", "x"})},
                   threeFields);
        // Takes the quit request that veskClose sends. The client expects no answer to it, so the
        // script ends here.
        peer.recv();
    }});
    int sock = veskConnect(nullptr);
    ASSERT_GE(sock, 0) << veskErrorText;
    ASSERT_EQ(veskQuery(sock, "select * from t"), 0) << veskErrorText;
    veskResult *res = veskStoreResult();
    ASSERT_NE(res, nullptr);
    // The first claim hands the result to the caller, who frees it; the library then has nothing
    // pending to give out again.
    EXPECT_EQ(veskStoreResult(), nullptr) << "a result is claimed once";
    EXPECT_EQ(res->numRows, 2);
    EXPECT_EQ(res->numFields, 3);

    using Rows = std::vector<std::vector<std::string>>;
    EXPECT_EQ(rowsText(res), (Rows{{"7", "ab", ""}, {"12", "a:b\n3:c", "x"}}));
    EXPECT_EQ(fieldsText(res),
              (std::vector<std::string>{"t.id 1 4 3", "t.name 2 10 0", "t.note 2 20 1"}));

    // Seeks count from the first entry and stop at the end; a negative
    // position goes to the end.
    const struct {
        // One position drives both cursors. At 2 the two differ: there is a third field, note, but
        // only two rows, so the row fetch gives null.
        int pos;
        const char *field; // null: at the end
        const char *firstValue;
    } seeks[] = {{0, "id", "7"},        {1, "name", "12"},      {2, "note", nullptr},
                 {3, nullptr, nullptr}, {40, nullptr, nullptr}, {-1, nullptr, nullptr}};
    for (const auto &s : seeks) {
        SCOPED_TRACE(s.pos);
        // Each fetch moves its cursor on, so every case seeks again and does not depend on the one
        // before.
        veskFieldSeek(res, s.pos);
        veskField *f = veskFetchField(res);
        // EXPECT_STREQ accepts null pointers and treats two of them as equal, which lets the
        // past-the-end cases share this line.
        EXPECT_STREQ(f ? f->name : nullptr, s.field);
        veskDataSeek(res, s.pos);
        char **row = veskFetchRow(res);
        EXPECT_STREQ(row ? row[0] : nullptr, s.firstValue);
    }
    veskFreeResult(res);
    veskClose(sock);
    engine.join();
    // Entry 0 is the user name sent during the handshake, so the first request is entry 1. It is
    // read after join, when the script has finished recording.
    EXPECT_EQ(engine.received[1], "3:select * from t\n");
}

// Whatever happened before, veskStoreResult gives the result of the last
// query, or none when that query had none.
TEST(Result, EarlierResultsNeverLeak) {
    const std::string oldRow = rowPacket({"1", "old", "o"});
    fake::Engine engine({[&](fake::Peer &peer) {
        peer.greet();
        // Four answers that leave no result: plain success, a bare end marker, a header with zero
        // fields, and an error. Their order matches the return codes 0, 0, 0, -1 that the client
        // loop expects.
        const char *noResult[] = {"1:\n", "-100:\n", "1:0:\n", "-1:No Database Selected\n"};
        for (const char *reply : noResult) {
            peer.recv();
            // A complete result goes out first in each round and is never claimed, so there is
            // something that could leak into the claim after the second query.
            sendResult(peer, {oldRow}, threeFields);
            peer.recv();
            peer.send(reply);
        }
        // A second result replaces an unclaimed one.
        peer.recv();
        sendResult(peer, {oldRow}, threeFields);
        peer.recv();
        sendResult(peer, {rowPacket({"2", "new", "n"})}, threeFields);
        // A failure among the field rows leaves nothing pending.
        peer.recv();
        // The rows arrive whole and the error comes where field descriptions are due. The query
        // must fail even though it already holds a row.
        peer.send("1:3:\n");
        peer.send(oldRow);
        peer.send("-100:\n");
        peer.send("-1:Table 't' is damaged\n");
        peer.recv();
        peer.send("1:\n");
        peer.recv();
        sendResult(peer, {oldRow}, threeFields);
        peer.recv();
    }});
    int sock = veskConnect(nullptr);
    ASSERT_GE(sock, 0) << veskErrorText;
    for (int rc : {0, 0, 0, -1}) {
        ASSERT_EQ(veskQuery(sock, "select * from t"), 0);
        EXPECT_EQ(veskQuery(sock, "insert into t (id) values (1)"), rc);
        EXPECT_EQ(veskStoreResult(), nullptr);
    }
    ASSERT_EQ(veskQuery(sock, "select * from t"), 0);
    ASSERT_EQ(veskQuery(sock, "select * from t"), 0);
    veskResult *res = veskStoreResult();
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->numRows, 1);
    // Index 1 is the name column; "old" here would mean that the first, unclaimed result had
    // survived.
    EXPECT_STREQ(veskFetchRow(res)[1], "new");
    veskFreeResult(res);

    EXPECT_EQ(veskQuery(sock, "select * from t"), -1);
    EXPECT_STREQ(veskErrorText, "Table 't' is damaged");
    EXPECT_EQ(veskStoreResult(), nullptr);
    EXPECT_EQ(veskQuery(sock, "delete from t"), 0) << "the connection stays usable";
    // Nor does a query that cannot even be sent.
    ASSERT_EQ(veskQuery(sock, "select * from t"), 0);
    // Nothing is sent for socket -1, so the script has no step for this call, and its last recv
    // takes the quit request.
    EXPECT_EQ(veskQuery(-1, "delete from t"), -1);
    EXPECT_EQ(veskStoreResult(), nullptr);
    veskClose(sock);
}

// One malformed or failing answer to a query. Cases with closed set leave the client unable to
// rely on the byte stream; the others are complete error replies, after which the connection must
// still work.
struct BrokenCase {
    const char *name;
    std::string bytes; // what follows the query
    // Points into the strings gone and bad, or at a literal; those two strings are declared before
    // the table and outlive it.
    const char *error;
    bool closed; // the client must give the connection up
};

// Frames each text as its own packet and joins them, so that a case can append a cut or oversized
// packet and send everything as raw bytes.
std::string packets(std::initializer_list<std::string> texts) {
    std::string out;
    for (const std::string &t : texts)
        out += fake::frame(t);
    return out;
}

TEST(Result, BrokenAnswersFailTheCall) {
    const std::string gone = "VESK server has gone away";
    const std::string bad = "Bad packet received from server";
    // A cut row keeps 7 bytes: the 4-byte length and "5:h" out of "5:hello\n". The over-long
    // packet has length bytes 01 80 00 00, low byte first, which is 32769, the number of x's
    // behind it. "9:ab\n" promises nine bytes where three follow. The bare "-1" has no colon and
    // so no message, which makes the library use its fallback text; the two spellings belong to an
    // error among rows and an error as the first reply.
    const BrokenCase cases[] = {
        {"cut after the header", packets({"1:2:\n"}), gone.c_str(), true},
        {"cut after a row", packets({"1:1:\n", "1:a\n"}), gone.c_str(), true},
        {"cut inside a row", packets({"1:1:\n"}) + fake::frame("5:hello\n").substr(0, 7),
         gone.c_str(), true},
        {"cut among the fields",
         packets({"1:1:\n", "1:a\n", "-100:\n", fieldPacket("t", "a", 2, 1, false, false)}),
         gone.c_str(), true},
        {"over-long packet",
         packets({"1:1:\n"}) + std::string("\x01\x80\x00\x00", 4) + std::string(32769, 'x'),
         gone.c_str(), true},
        {"length past the end", packets({"1:1:\n", "9:ab\n"}), bad.c_str(), true},
        {"length without colon", packets({"1:1:\n", "12ab"}), bad.c_str(), true},
        {"negative length", packets({"1:1:\n", "-3:abc\n"}), bad.c_str(), true},
        {"fewer values than fields", packets({"1:2:\n", "1:a\n"}), bad.c_str(), true},
        {"short field row", packets({"1:1:\n", "1:a\n", "-100:\n", "1:t2:id\n"}), bad.c_str(),
         true},
        {"impossible field count", packets({"1:99999:\n"}), bad.c_str(), true},
        {"error among rows", packets({"1:1:\n", "1:a\n", "-1"}), "Unknown Vesk error", false},
        {"error reply", packets({"-1"}), "Unknown VESK error", false},
    };
    for (const BrokenCase &c : cases) {
        SCOPED_TRACE(c.name);
        fake::Engine engine({[&](fake::Peer &peer) {
            peer.greet();
            peer.recv();
            peer.sendRaw(c.bytes);
            // Leaving the script closes the engine's end, which is how the cut cases reach the
            // client as an early end of stream.
            if (c.closed)
                return;
            // For the surviving cases this request is the veskSelectDB below, and the last recv
            // takes the quit request.
            peer.recv();
            peer.send("1:\n");
            peer.recv();
        }});
        int sock = veskConnect(nullptr);
        ASSERT_GE(sock, 0) << veskErrorText;
        EXPECT_EQ(veskQuery(sock, "select a from t"), -1);
        EXPECT_EQ(veskErrorText, std::string(c.error));
        EXPECT_EQ(veskStoreResult(), nullptr);
        if (c.closed) {
            // fcntl fails with -1 on a number that is not open, so this checks the descriptor
            // itself and not only the library's own record.
            EXPECT_EQ(fcntl(sock, F_GETFD), -1) << "the connection is closed";
            // The library remembers the number as closed and refuses the call without sending, so
            // no script step is needed for it.
            EXPECT_EQ(veskSelectDB(sock, "db"), -1);
            EXPECT_STREQ(veskErrorText, "VESK server has gone away");
        } else {
            EXPECT_EQ(veskSelectDB(sock, "db"), 0) << veskErrorText;
            veskClose(sock);
        }
        engine.join();
    }
}

TEST(Result, QueryTooLongIsRefusedUnsent) {
    fake::Engine engine({[](fake::Peer &peer) {
        // The script answers a single query although the client issues two. If the long one were
        // sent, it would take the answer meant for the delete.
        peer.greet();
        peer.recv();
        peer.send("1:\n");
        peer.recv();
    }});
    int sock = veskConnect(nullptr);
    ASSERT_GE(sock, 0) << veskErrorText;
    // The x's alone already reach MAX_PACKET_LEN, so the request cannot fit once the rest of the
    // statement and the request code are added.
    const std::string text = "select a from t where b = '" + std::string(MAX_PACKET_LEN, 'x') + "'";
    EXPECT_EQ(veskQuery(sock, text.c_str()), -1);
    EXPECT_STREQ(veskErrorText, "Request too long");
    EXPECT_EQ(veskQuery(sock, "delete from t"), 0);
    veskClose(sock);
    engine.join();
    // The delete comes directly after the user name in the log, which proves that no part of the
    // refused query reached the engine.
    EXPECT_EQ(engine.received[1], "3:delete from t\n");
}

TEST(Lists, DatabasesTablesAndFields) {
    fake::Engine engine({[](fake::Peer &peer) {
        peer.greet();
        peer.recv();
        // List answers have no header packet: each entry is a row with one counted value, and the
        // end marker follows at once.
        peer.send("5:alpha\n");
        peer.send("4:beta\n");
        peer.send("-100:\n");
        peer.recv();
        peer.send("-100:\n");
        peer.recv();
        // A field list consists of field descriptions and one end marker, without the row section
        // that a SELECT answer has.
        peer.send(threeFields[0]);
        peer.send(threeFields[1]);
        peer.send("-100:\n");
        peer.recv();
        peer.send("-100:\n");
        peer.recv();
        peer.send("-1:No Database Selected\n");
        peer.recv();
    }});
    int sock = veskConnect(nullptr);
    ASSERT_GE(sock, 0) << veskErrorText;

    veskResult *dbs = veskListDBs(sock);
    ASSERT_NE(dbs, nullptr) << veskErrorText;
    EXPECT_EQ(dbs->numRows, 2);
    EXPECT_EQ(dbs->numFields, 1);
    EXPECT_STREQ(veskFetchRow(dbs)[0], "alpha");
    EXPECT_STREQ(veskFetchRow(dbs)[0], "beta");
    // The engine sent no field description for this list, so the library supplies this one itself:
    // a single text column named Database.
    veskField *f = veskFetchField(dbs);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->name, "Database");
    EXPECT_STREQ(f->table, "Vesk Catalog");
    EXPECT_EQ(f->type, 2);
    EXPECT_EQ(f->length, 20);
    EXPECT_EQ(f->flags, 0);
    veskFreeResult(dbs);

    veskResult *tables = veskListTables(sock);
    ASSERT_NE(tables, nullptr) << veskErrorText;
    EXPECT_EQ(tables->numRows, 0);
    EXPECT_EQ(veskFetchRow(tables), nullptr);
    EXPECT_STREQ(veskFetchField(tables)->name, "Table");
    veskFreeResult(tables);

    veskResult *fields = veskListFields(sock, "t");
    ASSERT_NE(fields, nullptr) << veskErrorText;
    EXPECT_EQ(fields->numRows, 0);
    EXPECT_EQ(fields->numFields, 2);
    EXPECT_EQ(veskFetchRow(fields), nullptr);
    EXPECT_STREQ(veskFetchField(fields)->name, "id");
    EXPECT_STREQ(veskFetchField(fields)->name, "name");
    veskFreeResult(fields);

    // An unknown table answers the end marker alone: a handle without fields.
    veskResult *unknown = veskListFields(sock, "nosuch");
    ASSERT_NE(unknown, nullptr) << veskErrorText;
    EXPECT_EQ(unknown->numFields, 0);
    EXPECT_EQ(veskFetchField(unknown), nullptr);
    veskFreeResult(unknown);

    // An error reply gives null, while the unknown table above gave a handle with no fields;
    // callers have to tell the two apart.
    EXPECT_EQ(veskListTables(sock), nullptr);
    EXPECT_STREQ(veskErrorText, "No Database Selected");
    veskClose(sock);
    engine.join();
    // Entry 0 is compared with itself because it holds the login name, which differs between
    // machines. The rest fixes the request codes: 4 databases, 5 tables, 6 fields, 1 quit.
    EXPECT_EQ(engine.received, (std::vector<std::string>{engine.received[0], "4:\n", "5:\n",
                                                         "6:t\n", "6:nosuch\n", "5:\n", "1:\n"}));
}

} // namespace
