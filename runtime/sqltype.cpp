// Column type classes (numeric or not) and the start-up check that the
// backend's installation is there.
#include "sqltype.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "errstdou.h"
#include "strfile.h"

int is_numeric_type(int type) {
    return type == 1 || type == 2 || type == 6 || type == 9;
}

namespace {

struct BackendCheck {
    const char *variable;
    const char *entry;
    bool regular_file; // else a directory
    int msgid;
};

const BackendCheck CHECKS[6] = {
    {"ORACLE_HOME", "dbs", false, 7},  {"II_SYSTEM", "ingres/utility", false, 9},
    {"INFORMIXDIR", "msg", false, 10}, {"SYBASE", "interfaces", true, 12},
    {"DBROOT", "pgm", false, 13},      {"ESQSRVDIR", "esqrun.par", true, 14},
};

// The extra checks of the on-line engine variant, fatal only without DBPATH.
void check_informix_engine(const char *title, const char *home) {
    bool no_dbpath = getenv("DBPATH") == nullptr;
    char errtext[500];
    snprintf(errtext, sizeof errtext, "%s", strfile_msg(11));
    const char *sqlexec = getenv("SQLEXEC");
    const char *last = sqlexec ? strrchr(sqlexec, '/') : nullptr;
    // SQLEXEC must end in /sqlexec; unset, or without a slash, it counts as failed.
    if (no_dbpath && (last == nullptr || strcmp(last + 1, "sqlexec") != 0))
        execerror(title, "%s", errtext);
    char path[4200];
    snprintf(path, sizeof path, "%s/%s", home, "lib/sqlturbo");
    trace_log(1, "informix on-line: <%s>", path);
    struct stat st;
    // Here finding the file is the failure.
    if (no_dbpath && stat(path, &st) == 0)
        execerror(title, "%s", errtext);
}

} // namespace

void check_environment(int backend_type) {
    char title[500];
    snprintf(title, sizeof title, "%s", strfile_msg(5));
    if (backend_type < 0 || backend_type > 7)
        execerror("Checking environment", strfile_fmt(3, "%d"), backend_type);
    if (backend_type >= 6)
        return;
    const BackendCheck &check = CHECKS[backend_type];
    char errtext[500];
    snprintf(errtext, sizeof errtext, "%s", strfile_msg(check.msgid)); // msgids: 7 9 10 12 13 14
    const char *home = getenv(check.variable);
    if (home == nullptr)
        execerror(title, "%s", errtext);
    if (backend_type == 2)
        check_informix_engine(title, home);
    char path[4200];
    snprintf(path, sizeof path, "%s/%s", home, check.entry);
    trace_log(1, "Check file/directory: <%s>\n", path);
    struct stat st;
    bool kind_ok =
        stat(path, &st) == 0 && (check.regular_file ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode));
    if (!kind_ok)
        execerror(title, "%s", errtext);
}
