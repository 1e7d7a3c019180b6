// Stand-ins for the statement operations and the access test until their
// units are linked in; the real definitions replace these at link time.
#include "acl.h"
#include "vesk_proc.h"
#include "veskdb.h"

namespace {

int notAvailable() {
    setErrorText("Statement not available");
    return -1;
}

} // namespace

__attribute__((weak)) int veskCreate(const char *, FieldDef *, const char *) {
    return notAvailable();
}

__attribute__((weak)) int veskDrop(const char *, const char *) {
    return notAvailable();
}

__attribute__((weak)) int veskInsert(const char *, FieldDef *, const char *) {
    return notAvailable();
}

__attribute__((weak)) int veskDelete(const char *, Cond *, const char *) {
    return notAvailable();
}

__attribute__((weak)) int veskUpdate(const char *, FieldDef *, Cond *, const char *) {
    return notAvailable();
}

__attribute__((weak)) int veskSelect(TableRef *, FieldDef *, Cond *, OrderItem *, const char *) {
    return notAvailable();
}

__attribute__((weak)) void clearSelectFlags() {
    wildcardFlag = 0;
    distinctFlag = 0;
}

// Until the access file is loaded every client may do everything.
__attribute__((weak)) int hasAccess(int) {
    return 1;
}
