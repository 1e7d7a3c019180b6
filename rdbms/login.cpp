// Taking a client's login apart: the listener and the omra login read user,
// application and password with these, and name the client's host; and the
// pipe through which a per-client process tells the listener how far its
// login has come.
#include "login.h"

#include "chanio.h"
#include "errstdou.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

char remhost[LOGIN_TEXT_SIZE];
int login_pending_fd = -1;

// The pipe stays open after this byte; login_done reports the end of the login by closing it. A
// failed write is only traced, and the login goes on.
void login_in_hand() {
    char byte = 1;
    if (login_pending_fd >= 0 && write(login_pending_fd, &byte, 1) != 1)
        trace_log(1, "login pipe: errno %d\n", errno);
}

void login_done() {
    if (login_pending_fd >= 0)
        close(login_pending_fd);
    // The number may be given to a later descriptor, so it is forgotten here: a second call must
    // not close that one.
    login_pending_fd = -1;
    read_deadline = 0;
}

bool take_word(const char *&p, char *out, int cap) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')
        p++;
    if (*p == '\0')
        return false;
    int n = 0;
    // The loop runs to the end of the word even when out is full, so the rest of a long word is
    // dropped: with cap 4, "abcdef x" gives "abc", then "x".
    for (; *p != '\0' && !strchr(" \t\n\r\v\f", *p); p++)
        if (n < cap - 1)
            out[n++] = *p;
    out[n] = '\0';
    return true;
}

void split_login(const char *text, char *user, char *password, int cap) {
    const char *slash = strchr(text, '/');
    size_t ulen = slash ? size_t(slash - text) : strlen(text);
    if (ulen > size_t(cap - 1))
        ulen = size_t(cap - 1);
    memcpy(user, text, ulen);
    user[ulen] = '\0';
    password[0] = '\0';
    if (slash) {
        strncpy(password, slash + 1, size_t(cap - 1));
        // strncpy writes no NUL when the password fills the buffer.
        password[cap - 1] = '\0';
    }
}

void get_remhost(int sock, char *out) {
    errno = 0;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int r = getpeername(sock, reinterpret_cast<sockaddr *>(&addr), &len);
    if (r < 0 || addr.sin_family != AF_INET)
        addr.sin_addr.s_addr = 0;
    trace_log(2, "getpeername ret: %d\n", r);
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr.sin_addr, dotted, sizeof dotted);
    trace_log(2, "Remote Host Address: <%s>\n", dotted);
    const char *name = dotted;
    if (const hostent *h = gethostbyaddr(&addr.sin_addr, 4, AF_INET)) {
        trace_log(2, "Remote Hostname: <%s>\n", h->h_name);
        name = h->h_name;
    } else {
        trace_log(2, "Can get remote hostname\n");
    }
    snprintf(out, LOGIN_TEXT_SIZE, "%s", name);
}
