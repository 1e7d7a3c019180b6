// The password check of both client protocols against the Unix accounts'
// stored hashes, in time that does not depend on the guess.
#include "password.h"

#include "errstdou.h"

#include <crypt.h>
#include <cstring>
#include <pwd.h>
#include <shadow.h>

// Stored hashes are far shorter; a longer entry is refused rather than cut.
constexpr size_t HASH_SIZE = 512;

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

// The account's stored hash into out: from the passwd entry, or from the
// shadow entry when the passwd field only says "x". False when there is none.
static bool stored_hash(const char *user_name, char *out) {
    const passwd *pw = getpwnam(user_name);
    if (pw == nullptr || pw->pw_passwd == nullptr)
        return false;
    const char *hash = pw->pw_passwd;
    if (strcmp(hash, "x") == 0) {
        const spwd *sp = getspnam(user_name);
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
    if (!stored_hash(user_name, hash))
        return 0;
    // The whole stored hash is the setting: crypt reads the method and salt
    // from it, and a traditional DES entry uses its first two characters.
    static crypt_data work;
    memset(&work, 0, sizeof work);
    const char *result = crypt_r(password, hash, &work);
    int ok = result != nullptr && result[0] != '*' && same_text(result, hash) ? 1 : 0;
    explicit_bzero(&work, sizeof work);
    explicit_bzero(hash, sizeof hash);
    return ok;
}
