// Replies read through the connection's read buffer: packets that arrive
// together cost one read, and however the bytes are cut on their way, the
// caller sees the same answer, on the connection it belongs to.
#include "daemon.h"
#include "fake_engine.h"
#include "libvesk.h"
#include "packet_io.h"
#include "result_text.h"
#include "vesk_state.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Rows = std::vector<std::vector<std::string>>;

std::string oneValueRow(const std::string &v) {
    return std::to_string(v.size()) + ":" + v + "\n";
}

// A SELECT answer of one CHAR column, as the bytes of its packets.
std::string selectAnswer(const std::vector<std::string> &values) {
    std::string out = fake::frame("1:1:\n");
    for (const std::string &v : values)
        out += fake::frame(oneValueRow(v));
    out += fake::frame("-100:\n");
    out += fake::frame("1:t1:s1:21:81:N1:N");
    out += fake::frame("-100:\n");
    return out;
}

Rows rowsOf(const std::vector<std::string> &values) {
    Rows rows;
    for (const std::string &v : values)
        rows.push_back({v});
    return rows;
}

// Runs select s from t and compares its rows with values.
void expectRows(int sock, const std::vector<std::string> &values) {
    ASSERT_EQ(veskQuery(sock, "select s from t"), 0) << veskErrorText;
    veskResult *res = veskStoreResult();
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->numRows, static_cast<int>(values.size()));
    EXPECT_TRUE(rowsText(res) == rowsOf(values)) << "rows differ";
    EXPECT_EQ(fieldsText(res), std::vector<std::string>{"t.s 2 8 0"});
    veskFreeResult(res);
}

TEST(ReadBuffer, AnswerInOneWriteIsOneRead) {
    const std::vector<std::string> values = {"a", "bb", "", "a:b\n3:c"};
    fake::Engine engine({[&](fake::Peer &peer) {
        peer.greet();
        peer.recv();
        peer.sendRaw(selectAnswer(values));
        peer.recv();
        peer.sendRaw(fake::frame("-1:Table 't' is damaged\n"));
        peer.recv();
    }});
    int sock = veskConnect(nullptr);
    ASSERT_GE(sock, 0) << veskErrorText;
    unsigned long before = veskReadCalls;
    expectRows(sock, values);
    EXPECT_EQ(veskReadCalls - before, 1u) << "header, four rows, two ends and a field";
    before = veskReadCalls;
    EXPECT_EQ(veskQuery(sock, "select s from t"), -1);
    EXPECT_STREQ(veskErrorText, "Table 't' is damaged");
    EXPECT_EQ(veskReadCalls - before, 1u);
    veskClose(sock);
    engine.join();
}

// An answer larger than the buffer, with a packet of the largest length in
// its middle, cut into pieces of every kind of size: the header and the
// text of packets straddle reads and refills of the buffer.
TEST(ReadBuffer, PacketsStraddlingReadsAndRefills) {
    std::vector<std::string> values;
    for (int i = 0; i < 3000; ++i)
        values.push_back("row " + std::to_string(i));
    // The largest packet: its text is MAX_PACKET_LEN bytes with the count.
    values.insert(values.begin() + 1500, std::string(MAX_PACKET_LEN - 7, 'x'));
    const std::string answer = selectAnswer(values);
    ASSERT_GT(answer.size(), 64u * 1024);
    const struct {
        const char *name;
        std::vector<size_t> pieces; // sizes of the writes, the last repeated
        int pauseMs;                // between writes, so each arrives alone
    } cases[] = {
        {"one write", {answer.size()}, 0},
        {"header 1 + 3, then the rest", {1, 3, 2, 1000}, 20},
        {"seven bytes at a time", {7}, 0},
        {"a little over a page", {4099}, 0},
        {"the buffer's size", {64 * 1024}, 5},
        {"half the largest packet", {MAX_PACKET_LEN / 2 + 1}, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake::Engine engine({[&](fake::Peer &peer) {
            peer.greet();
            peer.recv();
            size_t at = 0;
            for (size_t i = 0; at < answer.size(); ++i) {
                size_t n = std::min(c.pieces[std::min(i, c.pieces.size() - 1)], answer.size() - at);
                peer.sendRaw(answer.substr(at, n));
                at += n;
                if (c.pauseMs)
                    vesktest::sleep_ms(c.pauseMs);
            }
            peer.recv();
            peer.send("1:\n");
            peer.recv();
        }});
        int sock = veskConnect(nullptr);
        ASSERT_GE(sock, 0) << veskErrorText;
        expectRows(sock, values);
        EXPECT_EQ(veskQuery(sock, "delete from t"), 0) << "the answer was taken whole";
        veskClose(sock);
        engine.join();
    }
}

// Bytes read ahead belong to their connection: a second answer that came
// with the first is kept for the next query on that connection, whatever
// the other connection reads meanwhile.
TEST(ReadBuffer, EachConnectionKeepsWhatItReadAhead) {
    // The fake serves one connection at a time, so the first one's end is
    // kept open past its script while the second is served.
    int keptOpen = -1;
    fake::Engine engine({[&](fake::Peer &peer) {
                             peer.greet();
                             peer.recv();
                             peer.sendRaw(selectAnswer({"first"}) + selectAnswer({"second"}));
                             keptOpen = dup(peer.fd);
                         },
                         [](fake::Peer &peer) {
                             peer.greet();
                             peer.recv();
                             peer.sendRaw(selectAnswer({"other"}));
                             peer.recv();
                         }});
    int a = veskConnect(nullptr);
    ASSERT_GE(a, 0) << veskErrorText;
    expectRows(a, {"first"});
    int b = veskConnect(nullptr);
    ASSERT_GE(b, 0) << veskErrorText;
    expectRows(b, {"other"});
    unsigned long before = veskReadCalls;
    expectRows(a, {"second"});
    EXPECT_EQ(veskReadCalls, before) << "the answer was there already";
    veskClose(b);
    veskClose(a);
    engine.join();
    close(keptOpen);
}

// A connection the library gives up forgets what it read ahead: a new
// connection that gets the same socket number starts from its own greeting.
TEST(ReadBuffer, ClosedConnectionLeavesNothingBehind) {
    const struct {
        const char *name;
        std::string bytes; // the answer to the query, all in one write
    } cases[] = {
        {"closed inside a row", fake::frame("1:1:\n") + fake::frame("5:hello\n").substr(0, 7)},
        {"closed inside a header", fake::frame("1:1:\n") + fake::frame("2:ab\n").substr(0, 2)},
        {"too large, more behind",
         fake::frame("1:1:\n") + std::string("\x01\x80\x00\x00", 4) + fake::frame("-1:stale\n")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake::Engine engine({[&](fake::Peer &peer) {
                                 peer.greet();
                                 peer.recv();
                                 peer.sendRaw(c.bytes);
                             },
                             [](fake::Peer &peer) {
                                 peer.greet();
                                 peer.recv();
                                 peer.sendRaw(selectAnswer({"fresh"}));
                                 peer.recv();
                             }});
        int lost = veskConnect(nullptr);
        ASSERT_GE(lost, 0) << veskErrorText;
        EXPECT_EQ(veskQuery(lost, "select s from t"), -1);
        EXPECT_STREQ(veskErrorText, "VESK server has gone away");
        EXPECT_EQ(fcntl(lost, F_GETFD), -1) << "the connection is closed";
        int sock = veskConnect(nullptr);
        ASSERT_EQ(sock, lost) << veskErrorText;
        expectRows(sock, {"fresh"});
        veskClose(sock);
        engine.join();
    }
}

} // namespace
