// Result handles as plain text, so tests compare them in one expectation.
#pragma once

#include "libvesk.h"

#include <string>
#include <vector>

// The fields from the field cursor on, each as "table.name type length flags".
inline std::vector<std::string> fieldsText(veskResult *res) {
    std::vector<std::string> out;
    while (veskField *f = veskFetchField(res))
        out.push_back(std::string(f->table) + "." + f->name + " " + std::to_string(f->type) + " " +
                      std::to_string(f->length) + " " + std::to_string(f->flags));
    return out;
}

// The rows from the row cursor on, numFields values each.
inline std::vector<std::vector<std::string>> rowsText(veskResult *res) {
    std::vector<std::vector<std::string>> out;
    while (char **row = veskFetchRow(res))
        out.emplace_back(row, row + res->numFields);
    return out;
}
