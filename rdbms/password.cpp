// The password check of both client protocols against the Unix accounts'
// stored hashes, in time that tells neither how much of a guess was right nor
// whether the account exists; and the record and the delay of a refusal.
#include "password.h"

#include "chanio.h"
#include "errstdou.h"

#include <arpa/inet.h>
#include <cerrno>
#include <crypt.h>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/socket.h>
#include <syslog.h>

// Stored hashes are far shorter; a longer entry is refused rather than cut.
constexpr size_t HASH_SIZE = 512;

// The hash a guess is checked against when the account has none to offer
// (missing, locked, hashless or expired): the method the system's password
// tools write (SHA-512 at its usual rounds) with a fixed salt, so that such a
// refusal costs the crypt that an existing account's does.
static const char *const STAND_IN_HASH = "$6$kelnone0$";

// Compares every byte of both texts, so the time taken does not tell how much
// of a guess was right.
static bool same_text(const char *a, const char *b) {
    size_t la = strlen(a), lb = strlen(b);
    size_t n = la > lb ? la : lb;
    unsigned char diff = la == lb ? 0 : 1;
    for (size_t i = 0; i < n; i++) {
        unsigned char x = i < la ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < lb ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

// True when the shadow entry names an expiry day (days since 1970) that has
// come; 0 and -1 name none.
static bool expired(const spwd *sp) {
    if (sp == nullptr || sp->sp_expire <= 0)
        return false;
    return long(time(nullptr) / 86400) >= sp->sp_expire;
}

// The account's stored hash into out: from the passwd entry, or from the
// shadow entry when the passwd field only says "x". False when there is none
// that a password can match.
static bool stored_hash(const char *user_name, char *out) {
    const passwd *pw = getpwnam(user_name);
    if (pw == nullptr || pw->pw_passwd == nullptr)
        return false;
    const char *hash = pw->pw_passwd;
    const spwd *sp = getspnam(user_name);
    if (expired(sp)) {
        trace_log(1, "check_password: account expired\n");
        return false;
    }
    if (strcmp(hash, "x") == 0) {
        if (sp == nullptr || sp->sp_pwdp == nullptr) {
            trace_log(1, "check_password: no shadow entry\n");
            return false;
        }
        hash = sp->sp_pwdp;
    }
    size_t n = strlen(hash);
    if (n == 0 || n >= HASH_SIZE || hash[0] == '!' || hash[0] == '*')
        return false;
    memcpy(out, hash, n + 1);
    return true;
}

int check_password(const char *user_name, const char *password) {
    if (user_name == nullptr || password == nullptr || password[0] == '\0')
        return 0;
    char hash[HASH_SIZE];
    bool usable = stored_hash(user_name, hash);
    // The whole stored hash is the setting: crypt reads the method and salt
    // from it, and a traditional DES entry uses its first two characters.
    static crypt_data work;
    memset(&work, 0, sizeof work);
    const char *result = crypt_r(password, usable ? hash : STAND_IN_HASH, &work);
    int ok = usable && result != nullptr && result[0] != '*' && same_text(result, hash) ? 1 : 0;
    explicit_bzero(&work, sizeof work);
    explicit_bzero(hash, sizeof hash);
    return ok;
}

// A user name as a log line may carry it: a client's bytes that would break
// the line or forge another become '?'.
static void printable(const char *text, char *out, size_t cap) {
    size_t n = 0;
    for (; text[n] != '\0' && n < cap - 1; n++) {
        unsigned char c = static_cast<unsigned char>(text[n]);
        out[n] = c < 0x20 || c >= 0x7f ? '?' : char(c);
    }
    out[n] = '\0';
}

void refuse_login(const char *user_name, const char *host, int sock, int64_t since) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int port = 0;
    if (getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET)
        port = ntohs(peer.sin_port);
    char user[100], from[100];
    printable(user_name != nullptr ? user_name : "", user, sizeof user);
    printable(host != nullptr ? host : "", from, sizeof from);
    openlog(nullptr, LOG_PID, LOG_AUTHPRIV);
    syslog(LOG_AUTHPRIV | LOG_NOTICE, "login refused for user %s from %s port %d", user, from,
           port);
    trace_log(1, "login refused for user <%s>\n", user);
    int64_t until = since + REFUSAL_DELAY_MS;
    for (int64_t left; (left = until - deadline_after(0)) > 0;) {
        timespec ts{time_t(left / 1000), long(left % 1000) * 1000000L};
        if (nanosleep(&ts, nullptr) != 0 && errno != EINTR)
            break;
    }
}
