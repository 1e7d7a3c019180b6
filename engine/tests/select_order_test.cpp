// DISTINCT and ORDER BY against the passes: random tables with many ties,
// NULLs, both zeros and long texts, asked random orderings and DISTINCT of a
// server without debug words, which orders in memory, and of one under the
// malloc word, which runs the passes. Both answers must agree to the byte.
#include "packet_io.h"
#include "vesk_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using vesktest::VeskConn;
using vesktest::Veskd;
using vesktest::VeskdOptions;

namespace {

using Packets = std::vector<std::string>;

constexpr int QUERY_TIMEOUT_MS = 120000;

struct Column {
    std::string name;
    std::string type; // as CREATE TABLE takes it
};

struct Table {
    std::string name;
    std::vector<Column> columns;
};

// Few values, so that rows tie often: texts that sort differently as signed
// and as unsigned bytes, texts longer than their field, and values of a
// wide field that differ only at its end.
std::string randomValue(std::mt19937 &rng, const std::string &type) {
    auto pick = [&](const std::vector<std::string> &pool) {
        return pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(rng)];
    };
    if (std::uniform_int_distribution<int>(0, 6)(rng) == 0)
        return "NULL";
    if (type == "INT")
        return pick({"0", "1", "-1", "2", "7", "-2147483647", "2147483647"});
    if (type == "REAL")
        return pick({"0.0", "-0.0", "1.5", "-1.5", "0.25", "2.0", "-1000000.125", "123456789.5"});
    int length = std::stoi(type.substr(5));
    std::string wide(static_cast<size_t>(std::max(length - 1, 0)), 'k');
    return "'" +
           pick({"", "a", "ab", "abc", "b", "B", "a b", "\xe9t\xe9", "\x80", "zzzzzzzzzzzzzzzz",
                 wide + "a", wide + "b", wide}) +
           "'";
}

std::vector<std::string> createTable(std::mt19937 &rng, const Table &t, int rows) {
    std::string cols, names;
    for (const Column &c : t.columns) {
        cols += (cols.empty() ? "" : ", ") + c.name + " " + c.type;
        names += (names.empty() ? "" : ", ") + c.name;
    }
    std::vector<std::string> sql = {"CREATE TABLE " + t.name + " (" + cols + ")"};
    for (int i = 0; i < rows; i++) {
        std::string values;
        for (const Column &c : t.columns)
            values += (values.empty() ? "" : ", ") + randomValue(rng, c.type);
        sql.push_back("INSERT INTO " + t.name + " (" + names + ") VALUES (" + values + ")");
    }
    return sql;
}

// One to three order items from the selected names, each ASC, DESC or plain.
std::string randomOrder(std::mt19937 &rng, std::vector<std::string> names) {
    std::shuffle(names.begin(), names.end(), rng);
    size_t n = std::uniform_int_distribution<size_t>(1, std::min<size_t>(3, names.size()))(rng);
    std::string order;
    for (size_t i = 0; i < n; i++)
        order += (i ? ", " : " ORDER BY ") + names[i] +
                 std::vector<std::string>{"", " ASC", " DESC"}[rng() % 3];
    return order;
}

// A SELECT of t (names given with their table, as a join needs them) that
// orders, sifts or both; now and then with a condition, so that only some
// rows reach the ordering.
std::string randomSelect(std::mt19937 &rng, const std::vector<std::string> &names,
                         const std::string &from, bool star) {
    std::vector<std::string> chosen = names;
    std::shuffle(chosen.begin(), chosen.end(), rng);
    chosen.resize(std::uniform_int_distribution<size_t>(1, chosen.size())(rng));
    std::string list;
    for (const std::string &n : chosen)
        list += (list.empty() ? "" : ", ") + n;
    if (star)
        list = "*";
    const std::vector<std::string> &orderable = star ? names : chosen;
    bool distinct = rng() % 2;
    bool order = !distinct || rng() % 4 != 0;
    std::string sql =
        std::string("SELECT ") + (distinct ? "DISTINCT " : "") + list + " FROM " + from;
    if (rng() % 4 == 0)
        sql += " WHERE " + names[rng() % names.size()] + " <> NULL";
    if (order)
        sql += randomOrder(rng, orderable);
    return sql;
}

struct Workload {
    std::vector<std::string> setup;
    std::vector<std::string> queries;
};

Workload makeWorkload(uint32_t seed) {
    std::mt19937 rng(seed);
    Workload w;
    const std::vector<std::string> types = {"INT",     "REAL",     "CHAR(1)",
                                            "CHAR(4)", "CHAR(12)", "CHAR(300)"};
    std::vector<Table> tables;
    const std::vector<int> rowCounts = {0, 1, 2, 40, 150, 300, 25};
    for (size_t k = 0; k < rowCounts.size(); k++) {
        Table t{"r" + std::to_string(k), {}};
        size_t cols = std::uniform_int_distribution<size_t>(1, 4)(rng);
        for (size_t i = 0; i < cols; i++)
            t.columns.push_back({"c" + std::to_string(i), types[rng() % types.size()]});
        tables.push_back(t);
        for (const std::string &s : createTable(rng, t, rowCounts[k]))
            w.setup.push_back(s);
    }
    // More rows than a read-ahead window holds, and more bytes than one
    // write carries.
    Table wide{"wide", {{"k", "INT"}, {"w", "CHAR(2000)"}, {"r", "REAL"}}};
    tables.push_back(wide);
    for (const std::string &s : createTable(rng, wide, 600))
        w.setup.push_back(s);

    for (const Table &t : tables) {
        std::vector<std::string> names;
        for (const Column &c : t.columns)
            names.push_back(c.name);
        for (int q = 0; q < 10; q++)
            w.queries.push_back(randomSelect(rng, names, t.name, q == 0));
    }
    // A joined table as the source, its names qualified.
    const Table &a = tables[3];
    const Table &b = tables[6];
    std::vector<std::string> joined;
    for (const Table *t : {&a, &b})
        for (const Column &c : t->columns)
            joined.push_back(t->name + "." + c.name);
    for (int q = 0; q < 4; q++)
        w.queries.push_back(randomSelect(rng, joined, a.name + ", " + b.name, false));
    // A table joined with itself: the stripped table holds each field twice.
    joined.resize(a.columns.size());
    for (int q = 0; q < 2; q++)
        w.queries.push_back(randomSelect(rng, joined, a.name + ", " + a.name, false));
    return w;
}

// Every answer of one server to the workload, on a fresh home.
std::vector<Packets> answers(const Workload &w, const VeskdOptions &opts) {
    Veskd server{VESKD_BIN};
    VeskdOptions o = opts;
    EXPECT_TRUE(server.start(o.db("shop")));
    VeskConn c = server.login();
    EXPECT_TRUE(c.ok());
    EXPECT_EQ(c.request(CMD_INIT_DB, "shop"), "1:\n");
    for (const std::string &s : w.setup)
        EXPECT_EQ(c.request(CMD_QUERY, s), "1:\n") << s;
    std::vector<Packets> out;
    for (const std::string &q : w.queries) {
        out.push_back(c.query(q, QUERY_TIMEOUT_MS));
        EXPECT_FALSE(out.back().empty()) << q;
        EXPECT_EQ(out.back().empty() ? "" : out.back()[0].substr(0, 2), "1:") << q;
    }
    c.close();
    server.stop(SIGINT);
    return out;
}

TEST(SelectOrder, InMemoryAnswersEqualThoseOfThePasses) {
    for (uint32_t seed : {1u, 2u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Workload w = makeWorkload(seed);
        std::vector<Packets> inMemory = answers(w, VeskdOptions());
        std::vector<Packets> passes = answers(w, VeskdOptions().debug_words("malloc"));
        ASSERT_EQ(inMemory.size(), w.queries.size());
        ASSERT_EQ(passes.size(), w.queries.size());
        for (size_t i = 0; i < w.queries.size(); i++)
            EXPECT_EQ(inMemory[i], passes[i]) << w.queries[i];
    }
}

} // namespace
