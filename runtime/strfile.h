// The message string file: texts of the gateway by message id, with
// backslash escapes and umlaut placeholders decoded at lookup.
#pragma once

#include <cstddef>

constexpr int STRFILE_SLOTS = 250;
constexpr int STRFILE_TEXT_SIZE = 500;
extern const char STRFILE_REVISION[]; // "7-Sep-94", the text of message 226

extern int strfile_count; // messages loaded

// Loads name from installdir. 0, or -1 when the file cannot be opened; a
// revision that does not match ends the process.
int load_strfile(const char *name);

// The text of message id in a static buffer that the next lookup overwrites.
// A missing id gives a text naming it. Use it where the message is plain text
// (an argument, a title, a stored reply); its text then holds no '%'.
const char *strfile_msg(int id);

// The text of message id for use as a printf format. conversions is a literal
// with exactly the conversions the call passes ("%s %s", "%d", ""); the
// compiler checks the arguments against it, and a message whose conversions
// differ is never used as the format: a text of the same conversions naming
// the fault takes its place. Example:
//   execerror(title, strfile_fmt(153, "%d"), errno);
const char *strfile_fmt(int id, const char *conversions) __attribute__((format_arg(2)));

// Lookups are checked against tandel.str by a test that reads the sources:
// give the id as a literal, or, where it is computed, name the ids it can
// take in a comment on the same line, e.g. "// msgids: 82-92".

// Decodes the backslash escapes of text into a static buffer.
const char *unescape_msg(const char *text);

// The argument kinds of a printf format, one letter per argument taken
// (i int, l long, q long long, j intmax_t, z size_t, t ptrdiff_t, f double,
// F long double, s string, S wide string, p pointer). Returns the number of
// arguments, or -1 for a format that no call may use (%n, positional
// arguments, an unknown conversion, or too many arguments for out).
int format_signature(const char *fmt, char *out, size_t outsize);
