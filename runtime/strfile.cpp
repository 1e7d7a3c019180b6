// The message string file: loaded by id, escapes and placeholders decoded at
// lookup, and a message used as a format only when its conversions are the
// ones its caller passes.
#include "strfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errstdou.h"
#include "nodename.h"
#include "strs.h"

const char STRFILE_REVISION[] = "7-Sep-94";
int strfile_count = 0;

namespace {

char *strfile_msgs[STRFILE_SLOTS];
char result_buf[STRFILE_TEXT_SIZE];
char fmt_buf[STRFILE_TEXT_SIZE * 2];

// Index: blank, a o u umlaut, sharp s, A O U umlaut.
const unsigned char UMLAUT_ISO[8] = {0x20, 0xE4, 0xF6, 0xFC, 0xDF, 0xC4, 0xD6, 0xDC};
const unsigned char UMLAUT_ADOBE[8] = {0x20, 0xD3, 0xE6, 0xF0, 0xFB, 0x82, 0x92, 0x98};

constexpr size_t LINE_READ = 499; // fgets size: at most 498 characters

void clear_table() {
    for (char *&slot : strfile_msgs) {
        free(slot);
        slot = nullptr;
    }
    strfile_count = 0;
}

bool message_present(int id) {
    // The count serves as the id limit, so ids are expected to run from 0 without gaps: with 0, 1
    // and 2 loaded it is 3, and 2 is the last id found.
    return id >= 0 && id < strfile_count && id < STRFILE_SLOTS && strfile_msgs[id] != nullptr;
}

// Length modifier and conversion letter to an argument kind; 0 for none.
char arg_kind(const char *len, char conv) {
    switch (conv) {
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
        if (strcmp(len, "") == 0 || strcmp(len, "h") == 0 || strcmp(len, "hh") == 0)
            return 'i';
        if (strcmp(len, "l") == 0)
            return 'l';
        if (strcmp(len, "ll") == 0 || strcmp(len, "q") == 0)
            return 'q';
        if (strcmp(len, "j") == 0 || strcmp(len, "z") == 0 || strcmp(len, "t") == 0)
            return len[0];
        return 0;
    case 'c':
        return strcmp(len, "") == 0 ? 'i' : 0;
    case 's':
        return strcmp(len, "") == 0 ? 's' : strcmp(len, "l") == 0 ? 'S' : 0;
    case 'p':
        return strcmp(len, "") == 0 ? 'p' : 0;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        if (strcmp(len, "") == 0 || strcmp(len, "l") == 0)
            return 'f';
        return strcmp(len, "L") == 0 ? 'F' : 0;
    default:
        return 0;
    }
}

} // namespace

// Follows the format as printf would, noting a letter for an argument as it is taken: "%-*.3f %s"
// gives "ifs" and returns 3, the star having taken an int of its own.
int format_signature(const char *fmt, char *out, size_t outsize) {
    size_t n = 0;
    auto add = [&](char kind) {
        // One byte stays reserved for the terminator, so a 32-byte buffer holds 31 kinds and the
        // next one makes the format fail.
        if (n + 1 >= outsize)
            return false;
        out[n++] = kind;
        return true;
    };
    if (outsize == 0)
        return -1;
    out[0] = '\0';
    for (const char *p = fmt; *p != '\0'; p++) {
        if (*p != '%')
            continue;
        p++;
        if (*p == '%')
            continue;
        // Looks ahead for a positional argument such as %2$s on a separate pointer, so that p can
        // still read the same digits as flag and width.
        const char *digits = p;
        while (*digits >= '0' && *digits <= '9')
            digits++;
        if (*digits == '$')
            return -1;
        while (*p != '\0' && strchr("-+ #0'I", *p) != nullptr)
            p++;
        if (*p == '*') {
            if (!add('i'))
                return -1;
            p++;
        }
        while (*p >= '0' && *p <= '9')
            p++;
        if (*p == '.') {
            p++;
            if (*p == '*') {
                if (!add('i'))
                    return -1;
                p++;
            }
            while (*p >= '0' && *p <= '9')
                p++;
        }
        char len[3] = "";
        size_t l = 0;
        // Takes two modifier letters at most; a third is left as the conversion letter, which
        // arg_kind rejects.
        while (*p != '\0' && strchr("hlLqjzt", *p) != nullptr && l < 2)
            len[l++] = *p++;
        len[l] = '\0';
        if (*p == 'm' && l == 0)
            continue; // glibc's error text: takes no argument
        // A format that ends inside a conversion gets kind 0 and returns here, so the loop's
        // increment does not step past the terminator.
        char kind = arg_kind(len, *p);
        if (kind == 0 || !add(kind))
            return -1;
    }
    out[n] = '\0';
    return static_cast<int>(n);
}

const char *unescape_msg(const char *text) {
    static char out[STRFILE_TEXT_SIZE];
    size_t n = 0;
    for (const char *p = text; *p != '\0' && n + 1 < sizeof out; p++) {
        if (*p != '\\') {
            out[n++] = *p;
            continue;
        }
        p++;
        char c = *p;
        if (c == '\0')
            break; // a trailing backslash is dropped
        if (c >= '0' && c <= '9') {
            unsigned value = 0;
            for (int i = 0; i < 3 && *p >= '0' && *p <= '9'; i++, p++)
                value = value * 8 + static_cast<unsigned>(*p - '0');
            p--;
            c = static_cast<char>(value & 0xFF);
            if (c == '\0')
                break;
        } else {
            switch (c) {
            case 'b':
                c = 8;
                break;
            case 'e':
                c = 27;
                break;
            case 'f':
                c = 12;
                break;
            case 'n':
                c = 10;
                break;
            case 'r':
                c = 13;
                break;
            case 't':
                c = 9;
                break;
            default:
                break; // "\\" and any other character stand for themselves
            }
        }
        out[n++] = c;
    }
    out[n] = '\0';
    return out;
}

const char *strfile_msg(int id) {
    if (id < 0) {
        snprintf(result_buf, sizeof result_buf, "%s", "-- StrFile not open ---");
        return result_buf;
    }
    if (!message_present(id)) {
        trace_log(1, "No message with id %d in string file\n", id);
        const char *last = "";
        if (strfile_count > 0 && strfile_count <= STRFILE_SLOTS &&
            strfile_msgs[strfile_count - 1] != nullptr)
            last = strfile_msgs[strfile_count - 1];
        snprintf(result_buf, sizeof result_buf,
                 " Incompatible string file, expected: %s, found: %s,msgid %d", STRFILE_REVISION,
                 last, id);
        return result_buf;
    }
    const unsigned char *umlauts = OwnAID == 0 ? UMLAUT_ISO : UMLAUT_ADOBE;
    // Escapes are decoded before placeholders, so \044 turns into a dollar sign and then acts as
    // one in the loop below.
    const char *text = unescape_msg(strfile_msgs[id]);
    char work[STRFILE_TEXT_SIZE];
    size_t n = 0;
    for (const char *p = text; *p != '\0' && n + 1 < sizeof work; p++) {
        if (*p != '$') {
            work[n++] = *p;
        } else if (p[1] == '\0') {
            work[n++] = static_cast<char>(umlauts[0]);
            break;
        } else {
            p++;
            // The low three bits choose the entry, which keeps the index within the eight of the
            // table: for $1, 0x31 & 7 is 1, the small a umlaut. A doubled dollar sign gives a
            // single one.
            work[n++] = *p == '$' ? '$' : static_cast<char>(umlauts[*p & 7]);
        }
    }
    work[n] = '\0';
    memcpy(result_buf, work, n + 1);
    trace_log(3, "msgid=%d <%s>\n", id, result_buf);
    return result_buf;
}

const char *strfile_fmt(int id, const char *conversions) {
    const char *text = strfile_msg(id);
    char want[32], have[32];
    int nwant = format_signature(conversions, want, sizeof want);
    // Requiring equal counts also rejects a text whose signature failed, so strcmp sees finished
    // strings only. A call passing "%s %d" has the signature "sd"; a text with "%d %s" gives "ds"
    // and is refused.
    if (message_present(id) && nwant >= 0 && format_signature(text, have, sizeof have) == nwant &&
        strcmp(want, have) == 0)
        return text;
    // Never hand a mismatched text to printf: show it with every '%'
    // doubled, followed by the conversions the call really passes.
    trace_log(1, "Message %d does not take the arguments <%s>\n", id, conversions);
    size_t n = 0;
    // The bound keeps n at 499 or below, which leaves at least 501 bytes of fmt_buf for the
    // conversions.
    for (const char *p = text; *p != '\0' && n + 2 < STRFILE_TEXT_SIZE; p++) {
        if (*p == '%')
            fmt_buf[n++] = '%';
        fmt_buf[n++] = *p;
    }
    // The appended conversions are the only live ones, so the caller's arguments still fit: "Error
    // %s" requested with "%d" becomes "Error %%s (%d)".
    if (conversions[0] != '\0')
        snprintf(fmt_buf + n, sizeof fmt_buf - n, " (%s)", conversions);
    else
        fmt_buf[n] = '\0';
    return fmt_buf;
}

int load_strfile(const char *name) {
    char path[INSTALLDIR_SIZE + 256];
    size_t dirlen = strlen(installdir);
    const char *sep = dirlen > 0 && installdir[dirlen - 1] == '/' ? "" : "/";
    snprintf(path, sizeof path, "%s%s%s", installdir, sep, name);
    trace_log(1, "String file: <%s>\n", path);
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        trace_log(1, "Could not open '%s', %d\n", path, errno);
        return -1;
    }
    clear_table();
    char line[LINE_READ];
    while (fgets(line, sizeof line, f) != nullptr) {
        trim_in_place(line);
        if (line[0] == '\0' || line[0] == '#')
            continue;
        if (strfile_count >= STRFILE_SLOTS) {
            trace_log(1, "Message table full (%d msgs)\n", strfile_count);
            break;
        }
        // Read as a long with its range checked: an id beyond int must not
        // wrap onto a slot of another message.
        char *end = nullptr;
        errno = 0;
        long big = strtol(line, &end, 10);
        if (end == line || errno == ERANGE || big < 0 || big >= STRFILE_SLOTS)
            continue;
        int id = int(big);
        // The text starts in column six whatever the width of the id.
        const char *text = strlen(line) > 5 ? line + 5 : "";
        char *copy = strdup(text);
        if (copy == nullptr) {
            fclose(f);
            execerror("String File ", "Can't allocate memory for message %d", id);
        }
        free(strfile_msgs[id]);
        strfile_msgs[id] = copy;
        strfile_count++;
    }
    fclose(f);
    char found[STRFILE_TEXT_SIZE];
    snprintf(found, sizeof found, "%s", strfile_msg(226));
    if (strcase_compare(STRFILE_REVISION, found) != 0)
        execerror("String File ", "incompatible revisions: <%s>  <%s>", STRFILE_REVISION, found);
    return 0;
}
