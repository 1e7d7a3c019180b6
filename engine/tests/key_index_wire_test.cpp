// The key index against the key scan: the same random statements on keyed
// tables (INT, REAL with both zeros, CHAR keys), with duplicates, deletes,
// updates of the key, evictions from the table cache and restarts, sent to
// veskd and to a veskd that scans its key files; every reply, every file
// byte and, under debug words, every line the servers print must be equal.
#include "packet_io.h"
#include "vesk_client.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using vesktest::read_file;
using vesktest::VeskConn;
using vesktest::Veskd;
using vesktest::VeskdOptions;

namespace {

using Files = std::map<std::string, std::string>;

Files filesOf(const std::string &dir) {
    Files out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                out[e->d_name] = read_file(dir + "/" + e->d_name);
        closedir(d);
    }
    return out;
}

// A step of the script: a statement, or one of the two ways a table leaves
// the cache.
struct Step {
    enum Kind { SQL, EVICT, RESTART } kind;
    std::string sql;
};

constexpr int FILLERS = 8; // as many tables as the cache holds

struct KeyedTable {
    std::string name;
    std::string create;
    std::vector<std::string> keys; // literals; some name one key twice
};

std::vector<std::string> intKeys() {
    // Enough keys that the index grows and shrinks again as rows come and go.
    std::vector<std::string> keys = {"-1", "-7", "+2", "2147483647", "-2147483648"};
    for (int i = 0; i < 40; i++)
        keys.push_back(std::to_string(i));
    return keys;
}

const std::vector<KeyedTable> &keyedTables() {
    static const std::vector<KeyedTable> tables = {
        {"ti", "create table ti (id int primary key, v int, s char(3))", intKeys()},
        // The key after another field, and written as every shape of zero.
        {"tr",
         "create table tr (v int, id real primary key)",
         {"0.0", "-0.0", "0", "-0", "+0.0", "1.5", "-1.5", "2", "2.0", "0.25", "1000"}},
        // Texts longer than the key are cut to it: 'abcdefg' is 'abcde'.
        {"tc",
         "create table tc (id char(5) primary key, v int)",
         {"''", "'a'", "'b'", "'ab'", "'abc'", "'abcde'", "'abcdefg'", "'A'"}},
    };
    return tables;
}

// A deterministic script: the generator's raw output alone decides, so it is
// the same on every machine.
std::vector<Step> script(uint32_t seed, int statements) {
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    auto num = [&] { return std::to_string(static_cast<int>(pick(9)) - 2); };
    std::vector<Step> steps;
    for (const KeyedTable &t : keyedTables())
        steps.push_back({Step::SQL, t.create});
    for (int i = 0; i < FILLERS; i++)
        steps.push_back({Step::SQL, "create table f" + std::to_string(i) + " (a int primary key)"});
    for (int n = 0; n < statements; n++) {
        const KeyedTable &t = keyedTables()[pick(keyedTables().size())];
        auto key = [&] { return t.keys[pick(t.keys.size())]; };
        std::string sql;
        switch (pick(20)) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
            sql = "insert into " + t.name + " (id, v) values (" + key() + ", " + num() + ")";
            break;
        case 6:
            sql = "insert into " + t.name + " (v) values (" + num() + ")";
            break;
        case 7:
        case 8:
            sql = "delete from " + t.name + " where id = " + key();
            break;
        case 9:
            sql = "delete from " + t.name + " where v = " + num();
            break;
        case 10:
            sql = "update " + t.name + " set id = " + key() + " where id = " + key();
            break;
        case 11:
            sql = "update " + t.name + " set id = " + key() + " where v = " + num();
            break;
        case 12:
            sql = "update " + t.name + " set v = " + num() + ", id = " + key() +
                  " where id = " + key() + " and v > " + num();
            break;
        case 13:
            sql = "update " + t.name + " set v = " + num() + " where id = " + key();
            break;
        case 14:
        case 15:
        case 16:
            sql = "select v, id from " + t.name + " where id = " + key();
            break;
        case 17:
            sql = "select * from " + t.name;
            break;
        case 18:
            steps.push_back({Step::EVICT, ""});
            continue;
        default:
            if (pick(4) == 0) {
                steps.push_back({Step::RESTART, ""});
                continue;
            }
            sql = "select id from " + t.name + " where id = " + key() + " and v = " + num();
            break;
        }
        steps.push_back({Step::SQL, sql});
    }
    return steps;
}

std::string replaceAll(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = 0; !from.empty() && (at = text.find(from, at)) != std::string::npos;
         at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// One server binary through the whole script; a restart carries the table
// files over into the next server's home.
struct Run {
    std::string bin;
    std::string debug;
    std::unique_ptr<Veskd> server;
    VeskConn c;
    std::string dir;
    std::string printed; // what every server of the run printed, homes made alike

    bool start(const Files &files) {
        server = std::make_unique<Veskd>(bin);
        VeskdOptions opts = VeskdOptions::plainHome().db("db");
        if (!debug.empty())
            opts.debug_words(debug);
        if (!server->start(opts))
            return false;
        dir = server->home() + "/veskdb/db";
        for (const auto &[name, bytes] : files)
            vesktest::write_file(dir + "/" + name, bytes, 0600);
        c = server->login();
        return c.ok() && c.request(CMD_INIT_DB, "db") == "1:\n";
    }
    // The client stays connected through the stop, so both servers print
    // its forced close: a close just before the signal races with it.
    void stop() {
        server->stop();
        c.close();
        printed += replaceAll(server->out(), server->home(), "HOME");
    }
    // The reply to one step and the table files after it.
    std::string play(const Step &step) {
        std::string seen;
        if (step.kind == Step::RESTART) {
            Files files = filesOf(dir);
            stop();
            if (!start(files))
                return "restart failed";
        } else if (step.kind == Step::EVICT) {
            for (int i = 0; i < FILLERS; i++)
                for (const std::string &p : c.query("select a from f" + std::to_string(i)))
                    seen += p;
        } else {
            for (const std::string &p : c.query(step.sql))
                seen += p;
        }
        seen += "\n";
        for (const auto &[name, bytes] : filesOf(dir))
            seen += name + ":" + bytes + "\n";
        return seen;
    }
};

std::vector<std::string> transcript(const std::string &bin, const std::vector<Step> &steps,
                                    const std::string &debug, std::string *printed) {
    Run run{bin, debug, nullptr, {}, {}, {}};
    std::vector<std::string> out;
    if (!run.start({}))
        return out;
    for (const Step &step : steps)
        out.push_back(run.play(step));
    run.stop();
    if (printed)
        *printed = run.printed;
    return out;
}

void expectSameAnswers(uint32_t seed, int statements, const std::string &debug = "") {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<Step> steps = script(seed, statements);
    std::string indexPrinted;
    std::string scanPrinted;
    std::vector<std::string> index = transcript(VESKD_BIN, steps, debug, &indexPrinted);
    std::vector<std::string> scan = transcript(VESKD_KEYSCAN_BIN, steps, debug, &scanPrinted);
    ASSERT_EQ(index.size(), steps.size());
    ASSERT_EQ(scan.size(), steps.size());
    int accepted = 0;
    int refused = 0;
    for (size_t i = 0; i < steps.size(); i++) {
        ASSERT_EQ(index[i], scan[i]) << "step " << i << ": " << steps[i].sql;
        if (steps[i].sql.compare(0, 6, "insert") == 0) {
            accepted += index[i].compare(0, 3, "1:\n") == 0;
            refused += index[i].find("Non unique key value") != std::string::npos;
        }
    }
    // The script reaches what it means to: rows go in, and duplicates are
    // refused.
    EXPECT_GT(accepted, statements / 20);
    EXPECT_GT(refused, statements / 20);
    EXPECT_EQ(indexPrinted, scanPrinted);
    if (!debug.empty()) {
        for (const char *line : {"<-- readKey()\n", "] Primary Key gave row ", "] Loading cache"})
            EXPECT_NE(indexPrinted.find(line), std::string::npos) << line;
    }
}

TEST(KeyIndex, AnswersAndFilesAreThoseOfTheKeyScan) {
    for (uint32_t seed : {1u, 2u, 3u})
        expectSameAnswers(seed, 500);
}

TEST(KeyIndex, EveryTraceLineIsThatOfTheKeyScan) {
    expectSameAnswers(7, 150, "trace:key:access:cache:error");
}

} // namespace
