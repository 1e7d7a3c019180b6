// The access-control file and the administrator test.
#pragma once

#include <netinet/in.h>

struct ClientEntry;

constexpr int ACCESS_READ = 1;
constexpr int ACCESS_WRITE = 2;

enum { ACL_ALLOW = 1, ACL_DENY = 2 };
enum { ACL_DATABASE = 1, ACL_READ, ACL_WRITE, ACL_HOST, ACL_ACCESS, ACL_OPTION };

constexpr int ACL_DB_PATTERN_LEN = 20;   // 19 characters and a NUL
constexpr int ACL_ITEM_PATTERN_LEN = 52; // 51 characters and a NUL
constexpr int ACL_WORD_LEN = 24;         // 23 characters and a NUL

struct AclItem {
    char pattern[ACL_ITEM_PATTERN_LEN];
    int mode;
    AclItem *next;
};

struct AclName {
    char word[ACL_WORD_LEN];
    AclName *next;
};

struct AclEntry {
    char pattern[ACL_DB_PATTERN_LEN];
    AclItem *hosts;
    AclItem *readers;
    AclItem *writers;
    AclName *accessKinds;
    AclName *options;
    AclEntry *next;
};

extern AclEntry *aclList;

// Appends the entries of homeDir/vesk.acl to aclList. On an error the reply
// text is left in packetBuf and the entries read before it stay.
int loadAcl(int verbose);
// Replaces aclList only when the whole file loads; otherwise the old rules
// stay and packetBuf holds the loader's error reply. After a successful
// reload every connected client with a selected database gets its bits anew.
int reloadAcl();
void freeAcl();

int checkAccess(const char *db, const ClientEntry *client);
void setAccess(int bits);
int hasAccess(int mask);

// The administrator is uid 0 on the UNIX socket, known from the peer's
// credentials; no TCP client and no claimed name ever passes.
int isLocalRoot(const ClientEntry *client);

int aclKeyword(const char *token);
int aclMatch(const char *pattern, const char *name);
int aclListHas(const AclName *list, const char *name);
int aclListAllows(const AclItem *list, const char *name);

// The peer's host name for the access file: its reverse name, accepted only
// when that name resolves back to the peer's address. A malloc'ed copy, or
// null when there is no such name (the server then refuses the peer).
char *peerHostName(const sockaddr_in *peer);
// 1 when name resolves (IPv4) to addr.
int nameResolvesTo(const char *name, in_addr addr);
