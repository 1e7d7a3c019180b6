// Damaged table files through the table load and every statement kind. An
// input is the .def, .dat, .key and .stk files of the table "parts",
// separated by "@@@@"; a file the input does not reach is missing. The
// table "stock" stays intact, for the join.
#include "catalog.h"
#include "engine_harness.h"
#include "fuzz_support.h"

#include <cstdint>
#include <string>
#include <unistd.h>

namespace {

const char *const fileKinds[] = {"def", "dat", "key", "stk"};

const char *const statements[] = {
    "select * from parts",
    "select * from parts where id = 2",
    "select distinct name from parts where price > 0.07 or name like 'w%' order by name desc",
    "select parts.name, stock.count from parts, stock where parts.id = stock.id",
    "select parts.id, stock.count from parts, stock order by stock.count desc",
    "insert into parts (id, name, price) values (4, 'pin', 0.5)",
    "insert into parts (id, name, price) values (2, 'dup', 1.0)",
    "update parts set price = 0.3 where id = 1",
    "update parts set name = 'all'",
    "delete from parts where id = 3",
    "insert into parts (id, name, price) values (5, 'clip', 0.02)",
    "select * from parts where name not like '%l%' order by price",
    "delete from parts",
    "drop table parts",
    "create table parts (id int primary key, name char(12))",
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    engineStart();
    auto files = splitInput(data, size, "@@@@");
    if (files.size() > 4)
        return 0;
    engineReset();
    for (const char *kind : fileKinds)
        unlink((engineDbDir() + "/parts." + kind).c_str());
    for (size_t i = 0; i < files.size(); ++i)
        writeFile(engineDbDir() + "/parts." + fileKinds[i], files[i]);
    Peer peer;
    veskListFields(peer.near(), "parts", FUZZ_DB);
    for (const char *sql : statements)
        runStatement(sql, peer.near());
    veskListTables(peer.near(), FUZZ_DB);
    peer.finish();
    engineReset();
    return 0;
}
