// Where the installation lives, which client kind runs, and the host's
// node name.
#include "nodename.h"

#include <cstdio>
#include <cstring>

#include <sys/utsname.h>

#include "errstdou.h"

char installdir[INSTALLDIR_SIZE] = "";
int16_t OwnAID = 0;
char client_path[INSTALLDIR_SIZE] = "";

namespace {

int copy_prefix(const char *text, size_t len) {
    // Leaves room for the terminator: 99 characters fit, 100 do not.
    if (len >= INSTALLDIR_SIZE)
        return -1;
    memcpy(installdir, text, len);
    installdir[len] = '\0';
    return 0;
}

} // namespace

int copy_installdir(const char *dir) {
    return copy_prefix(dir, strlen(dir));
}

void init_installdir() {
    trace_log(1, "OwnAID: %d\n", OwnAID);
    if (OwnAID == 0 || OwnAID == 1) {
        copy_installdir(".");
    } else if (OwnAID == 2000) {
        // A PC client's program path uses backslashes.
        const char *last = strrchr(client_path, '\\');
        copy_prefix(client_path,
                    last ? static_cast<size_t>(last + 1 - client_path) : strlen(client_path));
    }
    trace_log(1, "installdir : <%s>\n", installdir);
}

int set_installdir(const char *program_path) {
    if (program_path == nullptr || program_path[0] != '/')
        return 0;
    const char *last = strrchr(program_path, '/');
    if (last == program_path)
        return 0;
    return copy_prefix(program_path, static_cast<size_t>(last - program_path));
}

const char *get_nodename() {
    static char name[65];
    memset(name, 0, sizeof name);
    struct utsname u;
    if (uname(&u) == 0) {
        snprintf(name, sizeof name, "%s", u.nodename);
    }
    return name;
}
