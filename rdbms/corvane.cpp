// Reading what a corvane client sends: one request element as the command
// loop and the login see it, and the login message itself.
#include "corvane.h"

#include "errstdou.h"
#include "secrets.h"
#include "strfile.h"
#include "strs.h"
#include "tup.h"

#include <climits>
#include <cstdlib>
#include <cstring>

static char upper(char c) {
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

int prefix_compare(const char *a, const char *b) {
    // Without this test an empty text would count as a prefix of everything, and the loop below
    // would report a match.
    if (*a == '\0' || *b == '\0')
        return 1;
    for (; *a != '\0' && *b != '\0'; a++, b++)
        if (upper(*a) != upper(*b))
            return 1;
    return 0;
}

// Works in place: a mark is at least one byte and becomes one, so out never overtakes in. With the
// mark \p\g, "select 1\p\g" becomes "select 1;".
void replace_go_marks(char *text, const char *mark) {
    size_t mlen = strlen(mark);
    char *out = text;
    for (const char *in = text; *in != '\0';) {
        // An empty mark would match everywhere without moving in, so it is ruled out first.
        if (mlen > 0 && strncmp(in, mark, mlen) == 0) {
            *out++ = ';';
            in += mlen;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
}

// Consumes n bytes that no one keeps, so the next element starts where the
// client put it; *text_in_them tells whether they held anything but NULs.
static int skip_bytes(int fd, int n, bool *text_in_them) {
    char sink[512];
    *text_in_them = false;
    while (n > 0) {
        int part = n > int(sizeof sink) ? int(sizeof sink) : n;
        if (tup_get(fd, sink, part) != part)
            return -1;
        for (int i = 0; i < part; i++)
            *text_in_them = *text_in_them || sink[i] != '\0';
        n -= part;
    }
    return 0;
}

static bool is_white(const char *text) {
    return text[strspn(text, " \t\n\r\v\f")] == '\0';
}

int read_command_element(int fd, char *out, int go_rule, bool *cut) {
    TupElemHeader eh;
    if (cut != nullptr)
        *cut = false;
    if (read_elem_header(fd, &eh) < 0)
        return -1;
    int keep = eh.length > CMD_ELEM_SIZE - 1 ? CMD_ELEM_SIZE - 1 : eh.length;
    if (eh.length > CMD_ELEM_SIZE)
        trace_log(1, "TRUNCATE: %d -> %d\n", eh.length, CMD_ELEM_SIZE - 1);
    char text[CMD_ELEM_SIZE];
    if (keep <= 0 || tup_get(fd, text, keep) <= 0)
        return -1;
    text[keep] = '\0';
    // The login carries the password, a connect text may name a login too.
    const char *hide = tup_conceal                                      ? "login element"
                       : tup_conceal_statement || is_connect_text(text) ? "connect text"
                                                                        : nullptr;
    if (eh.length > keep) {
        // The tail of a connect text stays out of the byte dump; so does the
        // tail behind blanks, which may be where the connect text begins.
        int saved = tup_conceal_statement;
        if (hide != nullptr || is_white(text))
            tup_conceal_statement = 1;
        bool text_in_tail = false;
        int r = skip_bytes(fd, eh.length - keep, &text_in_tail);
        tup_conceal_statement = saved;
        if (r < 0)
            return -1;
        // Text is lost when the kept part has not ended it and the tail held more.
        if (cut != nullptr)
            *cut = strlen(text) == size_t(keep) && text_in_tail;
    }
    if (hide)
        trace_log(2, "read: %d,<%s, %d bytes>\n", keep, hide, keep);
    else
        trace_log(2, "read: %d,<%s>\n", keep, text);
    replace_go_marks(text, "\\p\\g");
    trim_copy(text, -1, out);
    if (go_rule && prefix_compare(out, "go") == 0)
        strcpy(out, ";");
    if (hide)
        trace_log(2, "replaced: <%s, %d bytes>\n", hide, int(strlen(out)));
    else
        trace_log(2, "replaced: <%s>\n", out);
    if (tup_conceal)
        explicit_bzero(text, sizeof text);
    if (out[0] == '\0' || out[0] == '#' || prefix_compare(out, "rem ") == 0)
        return 0;
    return 1;
}

// A number field as the login line gives it; false when it holds none, which
// ends the fields as a conversion failure would.
static bool take_number(const char *&p, int *v) {
    char word[LOGIN_TEXT_SIZE];
    const char *save = p;
    if (!take_word(p, word, sizeof word))
        return false;
    char *end = nullptr;
    long n = strtol(word, &end, 10);
    if (end == word) {
        // take_word has already moved p, so it is put back and the word stays unread.
        p = save;
        return false;
    }
    // A value beyond int saturates, as the conversion does in a 32-bit long:
    // a large style number stays non-zero.
    *v = n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : int(n);
    return true;
}

int get_user_app_name(int fd, char *remhost, char *user, char *app, int *nstyle, int *dstyle,
                      int *cpos, char *csym) {
    get_remhost(fd, remhost);
    TupMsgHeader hdr;
    if (read_msg_header(fd, &hdr) < 0) {
        report_message("get_user_app_name", "%s", strfile_msg(158));
        return -1;
    }
    user[0] = '\0';
    app[0] = '\0';
    for (int i = 0; i < hdr.count; i++) {
        char elem[CMD_ELEM_SIZE] = {};
        if (read_command_element(fd, elem, 0) <= 0) {
            report_message("get_user_app_name", "%s", strfile_msg(159));
            return -1;
        }
        // Once a user is known, further elements are still read to empty the message, but their
        // text is wiped and ignored.
        if (user[0] != '\0') {
            explicit_bzero(elem, sizeof elem);
            continue;
        }
        *nstyle = 0;
        *cpos = 0;
        csym[0] = '\0';
        const char *p = elem;
        // The fields are positional and the first one missing ends the chain: "u app 1 2" leaves
        // the current position at 0 and the currency symbol empty.
        if (take_word(p, user, LOGIN_TEXT_SIZE) && take_word(p, app, LOGIN_TEXT_SIZE) &&
            take_number(p, nstyle) && take_number(p, dstyle) && take_number(p, cpos))
            take_word(p, csym, LOGIN_TEXT_SIZE);
        trace_log(1, "number style: %ld, date style: %ld curr_pos: %ld curr_sym: <%s>\n",
                  long(*nstyle), long(*dstyle), long(*cpos), csym);
        // The name must match exactly, case included, unlike the folded comparison used for
        // command words.
        if (*nstyle != 0 && strcmp(app, "maskplayer") == 0) {
            *nstyle = 0;
            trace_log(1, "Resetting number style to 0\n");
        }
        explicit_bzero(elem, sizeof elem); // it held the password
    }
    return 0;
}
