// The access-control file: reading vesk.acl into rules, the access bits a
// client gets for a database, and the administrator and peer-name tests.
#include "acl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/socket.h>

#include "client.h"
#include "engine_env.h"
#include "reply.h"

// Turns the text of vesk.acl into a linked list of database entries and answers from that list
// what a client may do. The reader goes line by line, opening an entry at a database line, filling
// it from the lines below and closing it at a blank one. Lookups take the first entry whose
// pattern fits the database, then the first fitting item in each of its lists, so file order is
// significant throughout. Loading, reloading and freeing all work on the one global list that
// access checks walk.
AclEntry *aclList = nullptr;

namespace {

// Holds the bits last handed to setAccess, so that hasAccess can test a request without walking
// the rules again.
int accessBits = 0;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
// '=' ends a keyword but not an item, so "read=bob" splits after "read", while an '=' inside a
// later token stays part of it.
bool endsKeyword(char c) {
    return isSpace(c) || c == '=' || c == ',';
}
bool endsItem(char c) {
    return isSpace(c) || c == ',';
}

// Cuts the next token off p: leading separators are skipped, the token runs
// up to the first separator. Empty when the line has no more tokens.
template <typename Sep> std::string_view nextToken(const char *&p, Sep isSep) {
    while (*p && isSep(*p))
        p++;
    const char *start = p;
    while (*p && !isSep(*p))
        p++;
    return {start, static_cast<size_t>(p - start)};
}

// Walking the links rather than the nodes lets an empty list and a full one share one path.
// Appending keeps file order, which first-match lookups depend on; the node's next must already be
// null, as calloc leaves it.
template <typename T> void appendTo(T *&head, T *node) {
    T **link = &head;
    while (*link)
        link = &(*link)->next;
    *link = node;
}

void freeAclItems(AclItem *item) {
    while (item) {
        AclItem *next = item->next;
        free(item);
        item = next;
    }
}

void freeAclNames(AclName *name) {
    while (name) {
        AclName *next = name->next;
        free(name);
        name = next;
    }
}

// An entry owns its five lists, so they go before the entry itself. A null list is accepted.
void freeAclEntries(AclEntry *entry) {
    while (entry) {
        AclEntry *next = entry->next;
        freeAclItems(entry->hosts);
        freeAclItems(entry->readers);
        freeAclItems(entry->writers);
        freeAclNames(entry->accessKinds);
        freeAclNames(entry->options);
        free(entry);
        entry = next;
    }
}

// The reading state of one file: the list being built, the open entry and
// the line being read.
struct AclReader {
    // Address of the list's head, so the same reader can fill the live list or a separate one.
    AclEntry **head;
    int verbose;
    // Borrowed from the list at head, never freed through here; null between entries.
    AclEntry *open = nullptr;
    int line = 1;

    // Returns -1 itself, so that a failed check can report and leave in one statement.
    int fail(const std::string &message) {
        formatError(message.c_str());
        if (verbose) {
            printf("%s\n", message.c_str());
            fflush(stdout);
        }
        return -1;
    }

    std::string atLine(const char *what) const {
        return std::string(what) + " at line " + std::to_string(line);
    }

    // A token longer than its field is refused rather than cut, since a cut
    // pattern would match names the author never meant.
    int tooLong() { return fail(atLine("ACL entry too long")); }

    int listLine(int keyword, const char *p);
    int handleLine(const char *text);
};

// Expects an open entry and p just past the keyword. For "read=-bob,*" it appends bob as a deny
// item, then * as an allow item: bob is refused and others are admitted. Written as "*,-bob", the
// star would match first and admit bob too.
int AclReader::listLine(int keyword, const char *p) {
    for (;;) {
        std::string_view tok = nextToken(p, endsItem);
        if (tok.empty())
            return 0;
        if (keyword == ACL_ACCESS || keyword == ACL_OPTION) {
            if (tok.size() >= ACL_WORD_LEN)
                return tooLong();
            auto *name = static_cast<AclName *>(calloc(1, sizeof(AclName)));
            if (!name)
                return fail(atLine("Out of memory"));
            // copy writes no terminator; the zeros from calloc supply it, which is why a token as
            // long as the limit is already refused.
            tok.copy(name->word, tok.size());
            appendTo(keyword == ACL_ACCESS ? open->accessKinds : open->options, name);
            continue;
        }
        int mode = ACL_ALLOW;
        if (tok.front() == '-') {
            mode = ACL_DENY;
            tok.remove_prefix(1);
        }
        if (tok.size() >= ACL_ITEM_PATTERN_LEN)
            return tooLong();
        auto *item = static_cast<AclItem *>(calloc(1, sizeof(AclItem)));
        if (!item)
            return fail(atLine("Out of memory"));
        tok.copy(item->pattern, tok.size());
        item->mode = mode;
        AclItem *&list = keyword == ACL_READ    ? open->readers
                         : keyword == ACL_WRITE ? open->writers
                                                : open->hosts;
        appendTo(list, item);
    }
}

int AclReader::handleLine(const char *text) {
    const char *p = text;
    while (*p && isSpace(*p))
        p++;
    if (!*p) {
        open = nullptr; // a blank line ends the entry
        return 0;
    }
    const char *start = p;
    while (*p && !endsKeyword(*p))
        p++;
    std::string keyword(start, p);
    // Without this step the '=' of "read=bob" would become part of the first item, since items do
    // not end at '='.
    if (*p)
        p++; // the keyword's terminator belongs to it
    // Returns before the entry state is looked at, so a comment line may stand inside an entry
    // without closing it.
    if (!keyword.empty() && keyword[0] == '#')
        return 0;

    int code = aclKeyword(keyword.c_str());
    if (code < 0)
        return fail("Unknown ACL command \"" + keyword + "\"" + atLine(""));
    // Both sides equal means a misplaced line: a database line while an entry is still open, or
    // any other keyword with none open. Entries therefore need a blank line between them.
    if ((code == ACL_DATABASE) == (open != nullptr))
        return fail(atLine("Bad entry header location"));
    if (code != ACL_DATABASE)
        return listLine(code, p);

    // Only whitespace ends the name, so a comma belongs to it; anything after the first name is
    // ignored.
    std::string_view name = nextToken(p, isSpace);
    if (name.empty())
        return fail(atLine("Missing database name"));
    if (name.size() >= ACL_DB_PATTERN_LEN)
        return tooLong();
    auto *entry = static_cast<AclEntry *>(calloc(1, sizeof(AclEntry)));
    if (!entry)
        return fail(atLine("Out of memory"));
    name.copy(entry->pattern, name.size());
    appendTo(*head, entry);
    open = entry;
    return 0;
}

// Closes the file on every way out of readAclFile, including the early return on a bad line.
struct FileCloser {
    FILE *f;
    ~FileCloser() {
        if (f)
            fclose(f);
    }
};

// Reads homeDir/vesk.acl and appends its entries to *head; on an error the
// entries read before it stay there.
int readAclFile(int verbose, AclEntry **head) {
    std::string path = std::string(homeDir ? homeDir : ".") + "/vesk.acl";
    AclReader reader{head, verbose};
    FileCloser file{fopen(path.c_str(), "r")};
    // A file that cannot be opened is an error, unlike an empty one, which loads as no entries and
    // so restricts nothing.
    if (!file.f) {
        if (verbose)
            perror("Couldn't open ACL file");
        formatError("Couldn't open ACL file");
        return -1;
    }
    // Long lines arrive in pieces of 1023 characters, each one a line.
    char line[1024];
    for (; fgets(line, sizeof line, file.f); reader.line++)
        if (reader.handleLine(line) < 0)
            return -1;
    return 0;
}

} // namespace

// Keywords compare case-sensitively, unlike the names matched by aclMatch.
int aclKeyword(const char *token) {
    static const struct {
        const char *word;
        int code;
    } keywords[] = {{"database", ACL_DATABASE}, {"read", ACL_READ},     {"write", ACL_WRITE},
                    {"host", ACL_HOST},         {"access", ACL_ACCESS}, {"option", ACL_OPTION}};
    for (const auto &k : keywords)
        if (strcmp(token, k.word) == 0)
            return k.code;
    return -1;
}

// Appends to whatever is already loaded, so earlier entries would keep precedence on a second
// call; reloadAcl is the one that replaces.
int loadAcl(int verbose) {
    return readAclFile(verbose, &aclList);
}

void freeAcl() {
    freeAclEntries(aclList);
    aclList = nullptr;
}

// Parses into a separate list first, so a bad file leaves the rules in force untouched. The
// partial list is freed here because readAclFile leaves it behind on error.
int reloadAcl() {
    AclEntry *fresh = nullptr;
    if (readAclFile(0, &fresh) < 0) {
        freeAclEntries(fresh);
        return -1;
    }
    freeAcl();
    aclList = fresh;
    // Clients store the bits computed under the old rules, so those with a database selected are
    // recomputed after the new list is in place.
    for (ClientEntry &client : clientTable)
        if (client.dbName)
            client.accessBits = checkAccess(client.dbName, &client);
    return 0;
}

// A star counts only in first position; elsewhere it is an ordinary character. "*.lan" against
// "pc.lan" compares the last 4 of 6 characters, from offset 2. The length test keeps that offset
// from going below zero. A null name matches nothing, not even "*".
int aclMatch(const char *pattern, const char *name) {
    if (!pattern || !name)
        return 0;
    if (strcmp(pattern, "*") == 0)
        return 1;
    if (pattern[0] == '*') {
        size_t suffix = strlen(pattern + 1), len = strlen(name);
        return len >= suffix && strcasecmp(name + len - suffix, pattern + 1) == 0;
    }
    return strcasecmp(pattern, name) == 0;
}

int aclListHas(const AclName *list, const char *name) {
    for (; list; list = list->next)
        if (aclMatch(list->word, name))
            return 1;
    return 0;
}

// The first match decides and no match means no, so an empty list, or one holding only deny items,
// admits nobody.
int aclListAllows(const AclItem *list, const char *name) {
    for (; list; list = list->next)
        if (aclMatch(list->pattern, name))
            return list->mode == ACL_ALLOW;
    return 0;
}

// A database that no entry covers is open for both reading and writing. Once an entry matches,
// everything must be granted by it, and later entries are not consulted.
int checkAccess(const char *db, const ClientEntry *client) {
    const AclEntry *entry = aclList;
    while (entry && !aclMatch(entry->pattern, db))
        entry = entry->next;
    if (!entry)
        return ACCESS_READ | ACCESS_WRITE;
    // Host patterns apply only to remote clients; a UNIX socket client needs just the "local"
    // access word.
    if (client->isUnix) {
        if (!aclListHas(entry->accessKinds, "local"))
            return 0;
    } else if (!aclListHas(entry->accessKinds, "remote") ||
               !aclListAllows(entry->hosts, client->hostName)) {
        return 0;
    }
    int bits = 0;
    if (aclListAllows(entry->readers, client->userName))
        bits |= ACCESS_READ;
    if (aclListAllows(entry->writers, client->userName))
        bits |= ACCESS_WRITE;
    return bits;
}

void setAccess(int bits) {
    accessBits = bits;
}

// Nonzero when at least one bit of mask is held, so a mask of two bits does not test for both.
int hasAccess(int mask) {
    return accessBits & mask;
}

// The peer uid is consulted only for UNIX socket clients, so a remote client never passes,
// whatever its uid field holds.
int isLocalRoot(const ClientEntry *client) {
    return client && client->isUnix && client->peerUid == 0;
}

int nameResolvesTo(const char *name, in_addr addr) {
    addrinfo hints{};
    // Restricting results to IPv4 is what permits the cast to sockaddr_in below.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (!name || getaddrinfo(name, nullptr, &hints, &res) != 0)
        return 0;
    int found = 0;
    for (const addrinfo *ai = res; ai && !found; ai = ai->ai_next)
        found = reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr.s_addr == addr.s_addr;
    freeaddrinfo(res);
    return found;
}

// Returns a heap copy the caller must free, or null when no confirmed name exists. NI_NAMEREQD
// makes the lookup fail rather than return the address as digits.
char *peerHostName(const sockaddr_in *peer) {
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr *>(peer), sizeof *peer, host, sizeof host,
                    nullptr, 0, NI_NAMEREQD) != 0)
        return nullptr;
    // A reverse name is what the peer's own resolver claims; only a name that
    // leads back to the address may stand for it in host patterns.
    if (!nameResolvesTo(host, peer->sin_addr))
        return nullptr;
    return strdup(host);
}
