// Key lookups through the key index: held against a model of its entries
// while it grows and shrinks, and against the key scan on a key file that
// holds a key twice and the key 0.0 as both zeros.
#include "storage_doubles.h"

#include "daemon.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace stg;
using vesktest::read_file;
using vesktest::write_file;

namespace {

std::string keyBytes(uint32_t k) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[i] = static_cast<char>(k >> (8 * i));
    return s;
}

const unsigned char *bytes(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

// Keys from a small range, so that many collide in their slots and many
// records share a key; the records of each key are the model.
TEST(KeyIndex, FollowsItsEntriesWhileItGrowsAndShrinks) {
    KeyIndex *ix = newKeyIndex(4, false);
    ASSERT_NE(ix, nullptr);
    std::map<uint32_t, std::set<int32_t>> model;
    std::map<int32_t, uint32_t> keyOf;
    uint32_t state = 12345;
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    for (int round = 0; round < 3; round++) {
        // Mostly adds, then mostly removes, down to none.
        for (int step = 0; step < 6000; step++) {
            bool add = keyOf.empty() || next() % 10 < (round % 2 == 0 ? 7u : 2u);
            if (add) {
                int32_t record = static_cast<int32_t>(next() % 50000);
                if (keyOf.count(record))
                    continue;
                uint32_t k = next() % 1500;
                ASSERT_TRUE(keyIndexAdd(ix, bytes(keyBytes(k)), record));
                model[k].insert(record);
                keyOf[record] = k;
            } else {
                auto it = keyOf.begin();
                std::advance(it, next() % keyOf.size());
                keyIndexRemove(ix, bytes(keyBytes(it->second)), it->first);
                model[it->second].erase(it->first);
                keyOf.erase(it);
            }
            uint32_t probe = next() % 1600;
            auto m = model.find(probe);
            int32_t want = m == model.end() || m->second.empty() ? -1 : *m->second.begin();
            ASSERT_EQ(keyIndexFind(ix, bytes(keyBytes(probe))), want) << "step " << step;
        }
        for (const auto &[k, records] : model)
            ASSERT_EQ(keyIndexFind(ix, bytes(keyBytes(k))),
                      records.empty() ? -1 : *records.begin());
        // One entry per active record, at most three slots in four used.
        EXPECT_EQ(ix->records.size(), keyOf.size());
        EXPECT_GE(ix->slots.size() * 3, ix->records.size() * 4);
    }
    while (!keyOf.empty()) {
        keyIndexRemove(ix, bytes(keyBytes(keyOf.begin()->second)), keyOf.begin()->first);
        keyOf.erase(keyOf.begin());
    }
    // The slots follow the entries down again.
    EXPECT_EQ(ix->records.size(), 0u);
    EXPECT_LE(ix->slots.size(), 32u);
    // A key it does not hold, and a record it does not hold under a key, are
    // no change.
    ASSERT_TRUE(keyIndexAdd(ix, bytes(keyBytes(9)), 4));
    keyIndexRemove(ix, bytes(keyBytes(9)), 5);
    keyIndexRemove(ix, bytes(keyBytes(8)), 4);
    EXPECT_EQ(keyIndexFind(ix, bytes(keyBytes(9))), 4);
    freeKeyIndex(ix);
}

std::string realKey(int active, const char *hexBytes) {
    std::string s(1, static_cast<char>(active));
    for (int i = 0; i < 8; i++)
        s += static_cast<char>(std::stoi(std::string(hexBytes + 2 * i, 2), nullptr, 16));
    return s;
}

const char *const TWO = "0000000000000040";
const char *const ZERO = "0000000000000000";
const char *const MINUS_ZERO = "0000000000000080";

// What readKey answers through a sequence of lookups, key writes and key
// deletes on a file written by hand, across a reload; and the key file at
// the end.
std::pair<std::vector<int32_t>, std::string> keyAnswers(std::vector<size_t> *entries) {
    Home home;
    EXPECT_EQ(create("r", {column("k", VALUE_REAL, 8, FIELD_PRIMARY_KEY | FIELD_NOT_NULL)}), 0);
    // 0 deleted 2.0, 1 -0.0, 2 2.0, 3 0.0, 4 2.0 (any active byte but 0 is
    // active), then a torn record.
    write_file(home.file("r.key"),
               realKey(0, TWO) + realKey(1, MINUS_ZERO) + realKey(1, TWO) + realKey(1, ZERO) +
                   realKey(2, TWO) + std::string("\x01\x00\x00", 3),
               0600);
    CacheEntry *t = loadTableDef("r", "db");
    EXPECT_NE(t, nullptr);
    Value *v = realVal(0);
    KeyDesc key{nullptr, "k", v, VALUE_REAL, 8, OP_EQ};
    std::vector<int32_t> answers;
    auto ask = [&](std::initializer_list<double> probes) {
        for (double d : probes) {
            v->val.realVal = d;
            answers.push_back(readKey(t, &key));
        }
        entries->push_back(t->keyIndex ? t->keyIndex->records.size() : 0);
    };
    auto write = [&](double d, int32_t record) {
        v->val.realVal = d;
        EXPECT_EQ(writeKey(t, &key, record), 0);
    };
    ask({2.0, 0.0, -0.0, 5.0});
    EXPECT_EQ(deleteKey(t, 2), 0);
    EXPECT_EQ(deleteKey(t, 1), 0);
    EXPECT_EQ(deleteKey(t, 0), 0); // already deleted
    ask({2.0, 0.0, -0.0});
    write(-0.0, 4); // 2.0 becomes 0.0
    write(2.0, 0);  // a deleted record comes back
    write(7.0, -1); // appended over the torn record
    ask({2.0, 0.0, 7.0});
    write(2.0, 5); // rewritten in place under another key
    ask({7.0, 2.0});
    clearCacheEntry("db", "r");
    t = loadTableDef("r", "db");
    ask({2.0, 0.0, 7.0});
    std::string file = read_file(home.file("r.key"));
    freeValue(v);
    return {answers, file};
}

TEST(KeyLookup, FileWithAKeyTwiceAndBothZerosAnswersAsTheScan) {
    std::vector<size_t> indexEntries;
    std::vector<size_t> scanEntries;
    auto [byIndex, indexFile] = keyAnswers(&indexEntries);
    keyScanOnly = 1;
    auto [byScan, scanFile] = keyAnswers(&scanEntries);
    keyScanOnly = 0;
    EXPECT_EQ(byIndex, (std::vector<int32_t>{2, 1, 1, -1, 4, 3, 3, 0, 3, 5, -1, 0, 0, 3, -1}));
    EXPECT_EQ(byScan, byIndex);
    EXPECT_EQ(hex(indexFile), hex(scanFile));
    EXPECT_EQ(hex(indexFile), hex(realKey(1, TWO) + realKey(0, MINUS_ZERO) + realKey(0, TWO) +
                                  realKey(1, ZERO) + realKey(1, ZERO) + realKey(1, TWO)));
    // One index entry per active key record, none in the scan-only build.
    EXPECT_EQ(indexEntries, (std::vector<size_t>{4, 2, 4, 4, 4}));
    EXPECT_EQ(scanEntries, (std::vector<size_t>{0, 0, 0, 0, 0}));
}

// A key file that opens but cannot be read (a pipe takes no offsets): the
// replies and the row file of each statement.
std::vector<std::string> unreadableKeyFile() {
    Home home;
    EXPECT_EQ(create("t", {column("id", VALUE_INT, 4, FIELD_PRIMARY_KEY | FIELD_NOT_NULL),
                           column("v", VALUE_INT, 4)}),
              0);
    unlink(home.file("t.key").c_str());
    EXPECT_EQ(mkfifo(home.file("t.key").c_str(), 0600), 0);
    okReplies();
    std::vector<std::string> seen;
    auto after = [&](int result) {
        seen.push_back(std::to_string(result) + " " + error() + " " + std::to_string(okReplies()) +
                       " " + hex(read_file(home.file("t.dat"))));
    };
    after(insert("t", {target("id", intVal(1)), target("v", intVal(2))}));
    after(insert("t", {target("id", intVal(1)), target("v", intVal(3))}));
    after(remove("t", cond("id", OP_EQ, intVal(1))));
    after(update("t", {target("id", intVal(4))}, cond("v", OP_EQ, intVal(3))));
    return seen;
}

TEST(KeyLookup, KeyFileThatCannotBeReadFailsAsTheScan) {
    std::vector<std::string> byIndex = unreadableKeyFile();
    keyScanOnly = 1;
    std::vector<std::string> byScan = unreadableKeyFile();
    keyScanOnly = 0;
    EXPECT_EQ(byIndex, byScan);
    // No key is found and none can be written; the rows written before the
    // failure stay, as after any failed statement.
    EXPECT_EQ(byIndex, (std::vector<std::string>{
                           "-1 Write of key failed! 0 0101010000000102000000",
                           "-1 Write of key failed! 0 01010100000001020000000101010000000103000000",
                           "0  1 01010100000001020000000101010000000103000000",
                           "-1 Write of key failed! 0 01010100000001020000000101040000000103000000",
                       }));
}

} // namespace
