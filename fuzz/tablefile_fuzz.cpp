// Damaged table files through the table load and every statement kind. An
// input is the .def, .dat, .key and .stk files of the table "parts",
// separated by "@@@@"; a file the input does not reach is missing. The
// statements name the fields the input's definition gives, with literals of
// each field's type, so a key of any type is looked up through the key file
// (a definition that cannot be read gets the fields of the intact table).
// The table "stock" stays intact, for the join.
#include "catalog.h"
#include "engine_harness.h"
#include "fuzz_support.h"
#include "veskdb_file.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char *const fileKinds[] = {"def", "dat", "key", "stk"};

struct Field {
    std::string name;
    int type;
};

// The fields of parts as its definition file gives them, the key first.
std::vector<Field> definedFields() {
    int keyLen = 0;
    FieldDef *def = readTableDef("parts", FUZZ_DB, &keyLen);
    std::vector<Field> fields;
    for (FieldDef *f = def; f; f = f->next) {
        Field field{std::string(f->name, strnlen(f->name, sizeof f->name)), f->type};
        if (f->flags & FIELD_PRIMARY_KEY)
            fields.insert(fields.begin(), field);
        else
            fields.push_back(field);
    }
    freeTableDef(def);
    if (fields.empty())
        fields = {{"id", VALUE_INT}, {"name", VALUE_CHAR}, {"price", VALUE_REAL}};
    return fields;
}

// Literal number `which` (0 to 3) for a field of the type: the first two are
// values the seeds' rows hold (-0.0 is the key 0.0), the others new ones.
std::string literal(int type, int which) {
    static const char *const ints[] = {"2", "1", "4", "5"};
    static const char *const reals[] = {"0.25", "-0.0", "3", "0.02"};
    static const char *const texts[] = {"'nut'", "'bolt'", "'pin'", "'clip'"};
    switch (type) {
    case VALUE_REAL:
        return reals[which];
    case VALUE_CHAR:
        return texts[which];
    default:
        return ints[which];
    }
}

// The statements of one input, over fields (the key, when there is one,
// first).
std::vector<std::string> statementsFor(const std::vector<Field> &fields) {
    const Field &key = fields[0];
    const Field &second = fields[fields.size() > 1 ? 1 : 0];
    const Field &last = fields.back();
    auto eq = [](const Field &f, int which) { return f.name + " = " + literal(f.type, which); };
    auto insert = [&fields](int which) {
        std::string names, values;
        for (const Field &f : fields) {
            names += (names.empty() ? "" : ", ") + f.name;
            values += (values.empty() ? "" : ", ") + literal(f.type, which);
        }
        return "insert into parts (" + names + ") values (" + values + ")";
    };
    return {
        "select * from parts",
        "select * from parts where " + eq(key, 0),
        "select * from parts where " + eq(key, 1),
        "select distinct " + second.name + " from parts where " + last.name + " > " +
            literal(last.type, 0) + " or " + second.name + " like 'w%' order by " + second.name +
            " desc",
        "select parts." + second.name + ", stock.count from parts, stock where parts." + key.name +
            " = stock.id",
        "select parts." + key.name + ", stock.count from parts, stock order by stock.count desc",
        insert(2),
        insert(0),
        "update parts set " + eq(last, 2) + " where " + eq(key, 0),
        "update parts set " + eq(second, 1),
        "delete from parts where " + eq(key, 1),
        insert(3),
        "update parts set " + eq(key, 1) + " where " + eq(key, 2),
        "select * from parts where " + second.name + " not like '%l%' order by " + last.name,
        "delete from parts",
        "drop table parts",
        "create table parts (id int primary key, name char(12))",
    };
}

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
    const std::vector<std::string> statements = statementsFor(definedFields());
    Peer peer;
    veskListFields(peer.near(), "parts", FUZZ_DB);
    for (const std::string &sql : statements)
        runStatement(sql.c_str(), peer.near());
    veskListTables(peer.near(), FUZZ_DB);
    peer.finish();
    engineReset();
    return 0;
}
