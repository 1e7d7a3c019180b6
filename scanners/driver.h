// Shared driver of the source scanners: command line, per-source set-up,
// generated record files, positions and the record writers every scanner uses.
// Each scanner program links this unit with exactly one rule file.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

// How write_span chooses the part of a match it covers.
enum class SpanForm {
    Word,     // first non-blank to just past the last letter, digit or '_'
    NonBlank, // first non-blank to just past the last non-blank
    Whole,    // the whole match
};

// What tells the three programs apart in the driver.
struct ScannerProgram {
    const char *symbol_prefix;    // symbol records file; null when the program writes none
    const char *highlight_prefix; // highlight records file
    bool check_real_reader;       // the real user must be able to read each source
    SpanForm span_form;
};

// The program: options -n DIR and -s FILE, then each source in turn (or
// standard input) through the rule file's yylex. Returns the exit status.
int scanner_main(int argc, char **argv);

// Provided by each rule file.
extern const ScannerProgram scanner_program;
// Per-source state of the rules, before the first character of a source.
void scanner_reset_state();
// End of one source: the program's end-of-source work, then the start condition INITIAL.
void scanner_end_source();

// The generated matcher's input: reads the current source (standard input in
// standard-input mode) into buf; 0 at its end. Read failures are fatal, as
// they are for the matcher's own reader.
int read_source(char *buf, size_t max);

// A generated file or the symbol file. Records are gathered in memory and
// leave in one write per file for the usual source: a source yields
// thousands of records, and a write call per record or per 4 KiB page would
// cost more than scanning it.
struct RecordOutput {
    int fd = -1;
    std::string pending;
};

struct Position {
    int line = 0;
    int column = 0;
};

// Driver state shared with the rule actions.
extern RecordOutput *symbol_output;
extern RecordOutput *highlight_output;
extern const char *source_path; // null in standard-input mode
extern int line_no;             // line of the next character to scan, from 1
extern int column_no;           // column of the next character to scan, from 0

// Position movers; the first and the last run once per match.
inline void advance(std::string_view match) // match holds no newline
{
    column_no += static_cast<int>(match.size());
}
void advance_position(std::string_view match); // walks every character
inline void next_line() {
    ++line_no;
    column_no = 0;
}

// Words of a match ("blank" is any white space).
inline bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
size_t leading_blanks(std::string_view match);
std::string_view first_word(std::string_view match);
std::string_view last_word(std::string_view match);
std::string_view without_trailing_blanks(std::string_view match);
std::string_view word_at(std::string_view match, int index); // 0 = first word

// One field of a record: a number, a text, or a position written as line.column.
struct RecordField {
    enum Kind { Number, Text, At } kind;
    int number = 0;
    std::string_view text;
    Position at;
    RecordField(int n) : kind(Number), number(n) {}
    RecordField(std::string_view t) : kind(Text), text(t) {}
    RecordField(const char *t) : kind(Text), text(t) {}
    RecordField(const std::string &t) : kind(Text), text(t) {}
    RecordField(Position p) : kind(At), at(p) {}
};

// Writes the fields separated by single blanks and ended by a newline.
// Records are written by the million, so this avoids printf's parsing.
void write_record(RecordOutput *out, std::initializer_list<RecordField> fields);

// Record writers.
void write_span_record(const char *tag, Position start, Position end);
void write_span(const char *tag, std::string_view match);
void write_keyword_span(std::string_view match);
// Span over the first word only, as for define, inherit and set.
void write_first_word_span(const char *tag, std::string_view match);
void record_class(std::string_view match);
// Symbol records: "%d # %s %d" for the global scope, "%d %s %s %d" for a member of current_class.
void write_global_record(int code, std::string_view name);
void write_member_record(int code, std::string_view member);
void write_error_line(const char *text);
// A fatal condition of the generated matcher: reported like the driver's own errors.
[[noreturn]] void scanner_fatal(const char *message);

// The class of the last class head; kept across sources.
extern std::string current_class;
