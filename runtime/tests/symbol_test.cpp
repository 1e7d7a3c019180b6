// The tracked allocator's slots and fatal ends, and the symbol table.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <sys/wait.h>

#include "capture.h"
#include "daemon.h"
#include "errstdou.h"
#include "symbol.h"

namespace {

// Gives the index of the slot that holds the block, or -1 if none does.
int slot_of(const void *block) {
    for (int i = 0; i < MEMSLOT_COUNT; i++)
        if (MEMSLOTS[i] == block)
            return i;
    return -1;
}

// WEXITSTATUS has a meaning just after a normal exit, so a child killed by a signal must fail the
// first test.
bool exited_with(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// Size 0 still yields a distinct block with a readable zero byte, and it has to be released like
// any other. Releasing null changes nothing. The count is compared with its value on entry because
// the whole process shares one slot table.
TEST(Emalloc, ZeroFilledAndSizeZeroTakesASlot) {
    int before = memslot_count;
    char *big = static_cast<char *>(emalloc(3000));
    char *none = static_cast<char *>(emalloc(0));
    ASSERT_NE(big, nullptr);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(memslot_count, before + 2);
    for (int i = 0; i < 3000; i++)
        ASSERT_EQ(big[i], 0) << "byte " << i;
    EXPECT_EQ(none[0], 0);
    efree(big);
    efree(none);
    efree(nullptr);
    EXPECT_EQ(memslot_count, before);
}

TEST(Emalloc, TakesTheLowestFreeSlot) {
    // Once these three are placed, the slots below b's are taken, so releasing b makes its slot
    // the lowest free one. The different size of d must not matter.
    void *a = emalloc(8), *b = emalloc(8), *c = emalloc(8);
    int slot_b = slot_of(b);
    efree(b);
    void *d = emalloc(16);
    EXPECT_EQ(slot_of(d), slot_b);
    efree(a);
    efree(c);
    efree(d);
}

TEST(Erealloc, KeepsSlotCountAndContent) {
    char *p = static_cast<char *>(emalloc(4));
    memcpy(p, "abc", 4);
    // Slot and count are read before the call, since p may no longer be used once erealloc has
    // moved the block. The slot must then hold the new address.
    int slot = slot_of(p), count = memslot_count;
    char *q = static_cast<char *>(erealloc(p, 10000));
    EXPECT_EQ(slot_of(q), slot);
    EXPECT_EQ(memslot_count, count);
    EXPECT_STREQ(q, "abc");
    efree(q);
}

TEST(Emalloc, The3001stLiveBlockIsFatal) {
    std::string log_dir = vesktest::make_temp_dir("runtime-memslots");
    std::string log_path = log_dir + "/log";
    // The fatal end exits the process, so the table is filled in a child and the parent's slots
    // stay as they were.
    Captured got = run_in_child([&] {
        debug_level = 2;
        debug_log = open_debug_log(log_path.c_str());
        std::vector<void *> blocks;
        // Filling starts from whatever count the child inherits; the index 10 used below needs at
        // least eleven free slots here.
        while (memslot_count < MEMSLOT_COUNT)
            blocks.push_back(emalloc(1));
        // A freed slot is usable again and taken first.
        int slot = slot_of(blocks[10]);
        efree(blocks[10]);
        // This allocation also fills the table again, which makes the next one the block too many.
        // Status 3 keeps a wrong slot apart from the expected fatal status 1.
        if (slot_of(emalloc(1)) != slot)
            _exit(3);
        emalloc(1);
    });
    EXPECT_TRUE(exited_with(got.status, 1)) << got.status;
    // The same text goes to both places, with "\r\n" on standard error and a bare "\n" in the log.
    EXPECT_EQ(got.err, "  emalloc \r\n Memslots 3000\r\nEMALLOC out of MEMSLOTS 3000\r\n");
    EXPECT_EQ(slurp(log_path), "  emalloc \n Memslots 3000\nEMALLOC out of MEMSLOTS 3000\n");
    vesktest::remove_tree(log_dir);
}

TEST(TrackedRelease, StrayOrRepeatedBlocksAreFatal) {
    struct Case {
        const char *name;
        void (*misuse)();
        const char *want_prefix;
    };
    // Static storage lets the lambdas below use the array without a capture, which they need to
    // convert to a plain function pointer.
    static char untracked[16];
    const Case cases[] = {
        {"double free",
         [] {
             void *p = emalloc(4);
             efree(p);
             efree(p);
         },
         "EFREE UNKNOWN MEMSLOT--> "},
        {"free untracked", [] { efree(untracked); }, "EFREE UNKNOWN MEMSLOT--> "},
        {"realloc null", [] { erealloc(nullptr, 4); }, "EREALLOC WITH NULL POINTER\r\n"},
        {"realloc untracked", [] { erealloc(untracked, 4); }, "EREALLOC UNKNOWN MEMSLOT--> "},
    };
    for (const Case &c : cases) {
        Captured got = run_in_child(c.misuse);
        EXPECT_TRUE(exited_with(got.status, 1)) << c.name;
        // Searching backwards from position 0 can match at the start alone, so this is a prefix
        // test; the address that may follow varies.
        EXPECT_EQ(got.err.rfind(c.want_prefix, 0), 0u) << c.name << ": " << got.err;
    }
    // The address is shown in full, also above 32 bits.
    Captured got = run_in_child([] { efree(untracked); });
    // The expected text is built in the parent, so it relies on the child seeing the array at the
    // same address.
    char want[64];
    snprintf(want, sizeof want, "EFREE UNKNOWN MEMSLOT--> %lx\r\n",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(untracked)));
    EXPECT_EQ(got.err, want);
}

// An exact match of name and key wins; failing that, the newest entry of the name is taken. Names
// are case-sensitive. The entries stay in the process-wide table afterwards, so another test using
// this name would find them.
TEST(Symbols, LookupFallsBackToTheNameAndLoadReplacesTheValue) {
    SymEntry *one = loadsym("PRIMKEY", 1, "id");
    EXPECT_EQ(lookupsym("PRIMKEY", 1), one);
    // Another key finds the newest entry of the name.
    EXPECT_EQ(lookupsym("PRIMKEY", 4), one);
    EXPECT_EQ(lookupsym("primkey", 1), nullptr);

    int count = memslot_count;
    SymEntry *again = loadsym("PRIMKEY", 1, "code");
    EXPECT_EQ(again, one);
    EXPECT_STREQ(one->value, "code");
    EXPECT_EQ(memslot_count, count); // the old value went back

    // A value for another key goes to the existing entry, which keeps its key.
    EXPECT_EQ(loadsym("PRIMKEY", 2, "other"), one);
    EXPECT_EQ(one->key, 1);
    EXPECT_STREQ(one->value, "other");

    // installsym adds a second entry although the name exists, and its value stays null until one
    // is loaded. Key 1 still finds the older entry, while key 9 matches neither and falls back to
    // this one.
    SymEntry *newer = installsym("PRIMKEY", 3);
    EXPECT_EQ(lookupsym("PRIMKEY", 1), one);
    EXPECT_EQ(lookupsym("PRIMKEY", 9), newer);
    EXPECT_EQ(newer->value, nullptr);
}

} // namespace
