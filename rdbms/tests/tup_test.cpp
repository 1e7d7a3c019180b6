// Element protocol bytes on the wire, the send buffer's rules and the exact
// reads, over a socket pair.
#include "chanio.h"
#include "charmap.h"
#include "coding_be.h"
#include "corvane_client.h"
#include "daemon.h"
#include "errstdou.h"
#include "pieces.h"
#include "tup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using vesktest::drain;

namespace {

// Turns digit pairs into bytes and skips blanks, so "00000001 0000002A" gives 8 bytes. Digits must
// come in pairs: after a single last digit the step of 2 would jump over the terminator.
std::string hex(const char *h) {
    std::string out;
    for (const char *p = h; p[0] != '\0';) {
        if (*p == ' ') {
            p++;
            continue;
        }
        out.push_back(char(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

std::string be(int32_t v) {
    unsigned char b[4];
    put_be32(b, 0, v);
    return std::string(reinterpret_cast<char *>(b), 4);
}

struct TupTest : ::testing::Test {
    int sv[2] = {-1, -1};
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        int big = 1 << 20;
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        channel = sv[0];
        io_errors_fatal = 1;
        read_deadline = 0;
        for (int i = 0; i < 256; i++)
            map_to_client[i] = (unsigned char)i;
    }
    void TearDown() override {
        flush_send_buf(channel); // leaves the buffer empty for the next test
        clear_read_ahead(sv[0]);
        close(sv[0]);
        if (sv[1] >= 0)
            close(sv[1]);
    }
    std::string sent(TupElement *e) {
        send_free_tup(e);
        flush_send_buf(channel);
        return drain(sv[1]);
    }
};

struct ElementCase {
    const char *name;
    // A function and not a ready element, so each element is made just before it is sent and none
    // is built for the whole table in advance.
    std::function<TupElement *()> make;
    std::string wire;
};

TEST_F(TupTest, ElementsGoOutByteForByte) {
    const std::string s1999(1999, 'x'), s2000(2000, 'y'), s2500(2500, 'z');
    // A number is type 1 and its value, with no length. A string is type 2, a length that counts
    // the NUL, then the bytes; binary is type 3 with a plain length; null is type 5 alone. Numbers
    // out of range stop at the int32 limits. A string takes at most 2000 bytes with its NUL, so
    // 1999 characters are the most that fit.
    const ElementCase cases[] = {
        {"number", [] { return add_tup_int(" 42 ", -1); }, hex("00000001 0000002A")},
        {"number stops at a letter", [] { return add_tup_int("12abc", -1); },
         hex("00000001 0000000C")},
        {"negative number", [] { return add_tup_int("-1", 2); }, hex("00000001 FFFFFFFF")},
        {"number above int32", [] { return add_tup_int("99999999999", -1); },
         hex("00000001 7FFFFFFF")},
        {"number below int32", [] { return add_tup_int("-99999999999", -1); },
         hex("00000001 80000000")},
        {"number beyond 64 bits", [] { return add_tup_int("123456789012345678901234", -1); },
         hex("00000001 7FFFFFFF")},
        {"blank number is null", [] { return add_tup_int(" \t", -1); }, hex("00000005")},
        {"string trimmed", [] { return add_tup_str(" \tabc\r\n", -1, 0); },
         hex("00000002 00000004 61626300")},
        {"string cut by length", [] { return add_tup_str("abcdef", 3, 0); },
         hex("00000002 00000004 61626300")},
        {"empty string is null", [] { return add_tup_str("", -1, 0); }, hex("00000005")},
        {"white string is null", [] { return add_tup_str(" \t\r\n ", -1, 0); }, hex("00000005")},
        {"1999 characters go whole", [&] { return add_tup_str(s1999.c_str(), -1, 0); },
         be(2) + be(2000) + s1999 + std::string(1, '\0')},
        {"2000 characters lose the last", [&] { return add_tup_str(s2000.c_str(), -1, 0); },
         be(2) + be(2000) + std::string(1999, 'y') + std::string(1, '\0')},
        {"longer text, given length", [&] { return add_tup_str(s2500.c_str(), 2500, 0); },
         be(2) + be(2000) + std::string(1999, 'z') + std::string(1, '\0')},
        {"float text goes as string", [] { return add_tup_flt("1.5"); },
         hex("00000002 00000004 312E3500")},
        {"float text is not trimmed", [] { return add_tup_flt(" 2"); },
         hex("00000002 00000003 203200")},
        {"empty float is null", [] { return add_tup_flt(""); }, hex("00000005")},
        {"binary", [] { return add_tup_bin("\x01\x00\xff", 3); }, hex("00000003 00000003 0100FF")},
        {"empty binary", [] { return add_tup_bin("", 0); }, hex("00000003 00000000")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sent(c.make()), c.wire) << c.name;
}

TEST_F(TupTest, MappedStringsGoThroughTheClientTable) {
    map_to_client[0xE4] = 0x84;
    const char text[] = {'a', char(0xE4), '\0'};
    // The last argument turns the mapping on: E4 goes out as 84 with 1 and unchanged with 0. The
    // length is 3 both times, two characters and the NUL.
    EXPECT_EQ(sent(add_tup_str(text, -1, 1)), hex("00000002 00000003 618400"));
    EXPECT_EQ(sent(add_tup_str(text, -1, 0)), hex("00000002 00000003 61E400"));
}

TEST_F(TupTest, RepliesOfTheProtocol) {
    // The ACK reply and the reply to syncron.
    send_msg_type();
    send_tup_num(0);
    flush_send_buf(channel);
    // The message type is four zero bytes; the number element follows as type 1 and value 0.
    EXPECT_EQ(drain(sv[1]), hex("00000000 00000001 00000000"));

    send_msg_type();
    // Writes type 4 and the count it is given. The elements are sent by separate calls, and their
    // number is not checked against it: four follow here.
    send_tup_array_header(3);
    send_tup_num(-1);
    send_tup_num(0);
    send_free_tup(add_tup_str("SYNCRONIZED", -1, 0));
    send_tup_null();
    flush_send_buf(channel);
    // The string's length 0C is 12: the 11 letters of "SYNCRONIZED" and the NUL.
    EXPECT_EQ(drain(sv[1]), hex("00000000 00000004 00000003 00000001 FFFFFFFF 00000001 00000000"
                                "00000002 0000000C 53594E4352 4F4E495A45 4400 00000005"));
}

TEST_F(TupTest, SendBufferFlushesOnlyWhenItWouldOverflow) {
    // With the 4 bytes of "head" this makes 10000, the buffer's full size, so the next single byte
    // is the first that does not fit.
    std::string block(9996, 'a');
    add_send_buf(channel, "head", 4);
    add_send_buf(channel, block.data(), 9996); // fills the buffer exactly
    EXPECT_EQ(drain(sv[1], 50), "");
    add_send_buf(channel, "b", 1); // would overflow: the 10000 go first
    EXPECT_EQ(drain(sv[1]), "head" + block);
    flush_send_buf(channel);
    EXPECT_EQ(drain(sv[1]), "b");

    // One byte more than the buffer can hold, so it can never be buffered, even when the buffer is
    // empty.
    std::string big(10001, 'c');
    add_send_buf(channel, "p", 1);
    add_send_buf(channel, big.data(), 10001); // pending byte, then the block straight out
    EXPECT_EQ(drain(sv[1]), "p" + big);
    EXPECT_EQ(flush_send_buf(channel), 0); // nothing pending, nothing written
    EXPECT_EQ(drain(sv[1], 50), "");
}

TEST_F(TupTest, ReadsRequestsExactly) {
    // A statement of 16 characters, the header arriving in two pieces.
    std::string msg = hex("00000000 00000000 00000001 00000002 00000011") + "select * from t;" +
                      std::string(1, '\0');
    ASSERT_EQ(write(sv[1], msg.data(), 5), 5);
    std::thread rest([&] {
        ASSERT_TRUE(piecetest::reader_took_all(sv[0]));
        ASSERT_EQ(write(sv[1], msg.data() + 5, msg.size() - 5), ssize_t(msg.size() - 5));
    });
    TupMsgHeader h{};
    TupElemHeader e{};
    EXPECT_EQ(read_msg_header(sv[0], &h), 12);
    EXPECT_EQ(h.count, 1);
    EXPECT_EQ(read_elem_header(sv[0], &e), 8);
    EXPECT_EQ(e.type, 2);
    EXPECT_EQ(e.length, 17);
    char buf[17];
    EXPECT_EQ(tup_get(sv[0], buf, 17), 17);
    EXPECT_STREQ(buf, "select * from t;");
    rest.join();
    EXPECT_EQ(tup_get(sv[0], buf, 0), 0);
}

// Request messages as a client may send them back to back: elements of
// several sizes, a message without elements, an element longer than the
// read-ahead buffer.
const std::vector<std::vector<std::string>> STREAM_MESSAGES = {
    {"select 1", "x"}, {}, {std::string(40, 's')}, {std::string(READ_AHEAD_SIZE + 10, 'L')}};

std::string stream_bytes(size_t messages) {
    std::string out;
    for (size_t i = 0; i < messages; i++)
        out += corvanetest::request(STREAM_MESSAGES[i]);
    return out;
}

// Reads request messages from fd as the command loop does, at most max of
// them, until a read fails: the elements of those read whole.
std::vector<std::vector<std::string>> read_requests(int fd, size_t max) {
    std::vector<std::vector<std::string>> got;
    TupMsgHeader h{};
    while (got.size() < max && read_msg_header(fd, &h) == 12) {
        std::vector<std::string> elements;
        for (int i = 0; i < h.count; i++) {
            TupElemHeader e{};
            if (read_elem_header(fd, &e) != 8 || e.length < 1)
                return got;
            std::string data(size_t(e.length), '\0');
            if (tup_get(fd, data.data(), e.length) != e.length)
                return got;
            data.pop_back(); // its NUL
            elements.push_back(data);
        }
        got.push_back(elements);
    }
    return got;
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST_F(TupTest, MessagesSentTogetherAreReadAheadAndTakenApart) {
    char *text = nullptr;
    size_t size = 0;
    debug_log = open_memstream(&text, &size);
    debug_level = 3;
    const size_t small = 3; // the messages that fit the read-ahead buffer
    ASSERT_TRUE(vesktest::send_all(sv[1], stream_bytes(small)));
    auto first = read_requests(sv[0], 1);
    int pending = -1;
    ioctl(sv[0], FIONREAD, &pending);
    EXPECT_EQ(pending, 0) << "one read took every message";
    auto rest = read_requests(sv[0], small - 1);
    debug_level = 0;
    fclose(debug_log);
    debug_log = nullptr;
    std::string out(text, size);
    free(text);
    EXPECT_EQ(first, decltype(first)(STREAM_MESSAGES.begin(), STREAM_MESSAGES.begin() + 1));
    EXPECT_EQ(rest, decltype(rest)(STREAM_MESSAGES.begin() + 1, STREAM_MESSAGES.begin() + small));
    // What has all arrived reads as one read per exact length, as when each
    // length was asked of the socket.
    EXPECT_EQ(count_of(out, "tup_get has to read"), count_of(out, "Trying to read")) << out;
    EXPECT_NE(
        out.find("tup_get has to read 12 bytes Channel: " + std::to_string(sv[0]) +
                 "\nTrying to read 12 bytes\ntup_get has already read: 12 bytes\nTotal read: "),
        std::string::npos)
        << out;
}

TEST_F(TupTest, MessagesSplitOrCutAnywhere) {
    piecetest::expect_read_at_every_place(STREAM_MESSAGES, stream_bytes, read_requests, sv[1],
                                          sv[0], 200);
}

TEST_F(TupTest, CutShortSilentOrClosedGivesMinusOne) {
    TupMsgHeader h{};
    read_deadline = deadline_after(200); // the peer sends nothing
    EXPECT_EQ(read_msg_header(sv[0], &h), -1);
    ASSERT_EQ(write(sv[1], "\0\0\0\0\0\0", 6), 6); // half a header, then silence
    // A deadline is a point in time, not a span: the first has passed by now, so the second read
    // needs a new one.
    read_deadline = deadline_after(200);
    EXPECT_EQ(read_msg_header(sv[0], &h), -1);
    // With the deadline gone, the next -1 can only come from the end of input. Even if the earlier
    // 6 bytes had been kept, 2 more would make 8 of the 12 needed.
    read_deadline = 0;
    ASSERT_EQ(write(sv[1], "\0\0", 2), 2);
    close(sv[1]);
    sv[1] = -1;
    EXPECT_EQ(read_msg_header(sv[0], &h), -1); // end of input mid-header
    char c;
    EXPECT_EQ(tup_get(sv[0], &c, 1), -1);
}

TEST_F(TupTest, ByteDumpHidesConnectTexts) {
    char *text = nullptr;
    size_t size = 0;
    debug_log = open_memstream(&text, &size);
    debug_level = 4;
    char buf[32];
    // The command loop trims newlines too, so "\r\n connect" is a connect text.
    for (const char *data : {" CONNECT db@host", "\r\n Connect db@host", "sel"}) {
        ASSERT_EQ(write(sv[1], data, strlen(data)), ssize_t(strlen(data)));
        EXPECT_EQ(tup_get(sv[0], buf, int(strlen(data))), int(strlen(data)));
    }
    debug_level = 0;
    fclose(debug_log);
    debug_log = nullptr;
    std::string out(text, size);
    free(text);
    EXPECT_NE(out.find("<16 bytes not shown>"), std::string::npos) << out;
    EXPECT_NE(out.find("<18 bytes not shown>"), std::string::npos) << out;
    EXPECT_EQ(out.find("100 98 64"), std::string::npos) << out;      // "db@" never dumped
    EXPECT_NE(out.find("115 101 108 \n"), std::string::npos) << out; // "sel", dumped
}

// A session past 2 GiB: the counter goes on counting, and the trace shows it.
TEST_F(TupTest, ReadCounterPassesTwoGiB) {
    char *text = nullptr;
    size_t size = 0;
    debug_log = open_memstream(&text, &size);
    debug_level = 3;
    tup_total_read = INT32_MAX - 2;
    char buf[8];
    ASSERT_EQ(write(sv[1], "abcdefgh", 8), 8);
    EXPECT_EQ(tup_get(sv[0], buf, 8), 8);
    debug_level = 0;
    fclose(debug_log);
    debug_log = nullptr;
    std::string out(text, size);
    free(text);
    EXPECT_EQ(tup_total_read, int64_t(INT32_MAX) + 6);
    EXPECT_NE(out.find("Total read: 2147483653\n"), std::string::npos) << out;
}

TEST_F(TupTest, BrokenConnectionWrite) {
    close(sv[1]);
    sv[1] = -1;
    // The listener's mode: the error is returned, no SIGPIPE, nothing kept.
    io_errors_fatal = 0;
    send_tup_num(1);
    // The failed bytes must be dropped: TearDown flushes again with io_errors_fatal set to 1, and
    // a leftover would then end the whole test program.
    EXPECT_EQ(flush_send_buf(channel), -1);
    // A per-client process ends with the fatal message.
    io_errors_fatal = 1;
    // The block runs in a child process, so both its exit and the bytes it buffers stay there, and
    // this process's send buffer remains empty for TearDown.
    EXPECT_EXIT(
        {
            send_tup_num(1);
            flush_send_buf(channel);
        },
        ::testing::ExitedWithCode(1), "Ostra Server; send_buf error: 32");
}

} // namespace
