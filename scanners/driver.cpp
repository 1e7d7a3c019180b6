#include "driver.h"

#include <cerrno>
#include <cstdlib>
#include <charconv>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int yylex();
extern "C" int yywrap();

FILE *symbol_output = nullptr;
FILE *highlight_output = nullptr;
const char *source_path = nullptr;
int line_no = 1;
int column_no = 0;
std::string current_class;

namespace {

FILE *symbol_file = nullptr;
const char *output_dir = nullptr;
char **arg_vector = nullptr;
int arg_count = 0;
int arg_index = 0;

FILE *source_input = nullptr;    // the open source; null in standard-input mode
FILE *generated_symbols = nullptr;
FILE *generated_highlights = nullptr;

enum SetupResult { Ready = 0, Failed = 1, Skipped = 2 };

const char *shown_path() { return source_path ? source_path : "(null)"; }

bool has_control_character(const char *path)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(path); *p; ++p)
        if (*p < 0x20 || *p == 0x7f)
            return true;
    return false;
}

// The refusal must not itself carry the control characters to the reader.
void refuse_path(const char *path)
{
    std::string shown;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(path); *p; ++p) {
        if (*p < 0x20 || *p == 0x7f) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\%03o", *p);
            shown += esc;
        } else {
            shown += static_cast<char>(*p);
        }
    }
    printf("Error: refused source path \"%s\": it holds a control character\n", shown.c_str());
}

bool is_directory(const char *dir)
{
    struct stat st;
    return dir && *dir && stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

// -n first, then TMPDIR, then the system's temporary directory: the
// output directory the caller asked for must not be overridden by the
// environment.
std::string generated_dir()
{
    const char *dir = P_tmpdir;
    if (is_directory(output_dir))
        dir = output_dir;
    else if (const char *tmp = getenv("TMPDIR"); is_directory(tmp))
        dir = tmp;
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    return d;
}

// Creates a new file that did not exist before (mode 0600), so that no
// other process can have planted it between naming and opening.
FILE *create_generated(const char *prefix, std::string &name)
{
    name = generated_dir() + "/" + prefix + "XXXXXX";
    int fd = mkstemp(name.data());
    if (fd < 0) {
        printf("Error: unable to create \"%s\",errno: %d\n", name.c_str(), errno);
        return nullptr;
    }
    FILE *f = fdopen(fd, "w");
    if (!f) {
        printf("Error: unable to create \"%s\",errno: %d\n", name.c_str(), errno);
        close(fd);
    }
    return f;
}

void close_generated()
{
    if (generated_symbols)
        fclose(generated_symbols);
    if (generated_highlights)
        fclose(generated_highlights);
    generated_symbols = generated_highlights = nullptr;
}

void append_name(const std::string &name)
{
    fprintf(symbol_file, "%s\n", name.c_str());
}

int open_input(const char *path)
{
    if (has_control_character(path)) {
        refuse_path(path);
        return Skipped;
    }
    FILE *f = fopen(path, "r");
    struct stat st;
    if (f && fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        // A directory opens but cannot be read; say so here rather than
        // let the matcher fail on its first read.
        fclose(f);
        f = nullptr;
        errno = EISDIR;
    }
    if (!f) {
        printf("Error: unable to open file \"%s\",errno: %d\n", path, errno);
        return Failed;
    }
    if (scanner_program.check_real_reader && access(path, R_OK) != 0) {
        printf("Error: unable to open file \"%s\",errno: %d\n", path, errno);
        fclose(f);
        return Skipped;
    }
    if (source_input)
        fclose(source_input);
    source_input = f;
    scanner_set_input(f);
    return Ready;
}

int create_outputs(const char *path)
{
    close_generated();
    std::string highlight_name;
    if (scanner_program.symbol_prefix) {
        std::string symbol_name;
        generated_symbols = create_generated(scanner_program.symbol_prefix, symbol_name);
        if (!generated_symbols)
            return Failed;
        append_name(symbol_name);
        generated_highlights = create_generated(scanner_program.highlight_prefix, highlight_name);
        if (!generated_highlights) {
            fflush(symbol_file);
            return Failed;
        }
        append_name(highlight_name);
        fflush(symbol_file);
        write_record(generated_symbols, {1, path});
        write_record(generated_symbols, {2, path, highlight_name});
    } else {
        generated_highlights = create_generated(scanner_program.highlight_prefix, highlight_name);
        if (!generated_highlights)
            return Failed;
        append_name(highlight_name);
        fflush(symbol_file);
        write_record(generated_highlights, {2, path, highlight_name});
    }
    symbol_output = generated_symbols;
    highlight_output = generated_highlights;
    printf("%s...\n", path);
    fflush(stdout);
    return Ready;
}

// Per-source set-up; a null path is standard-input mode.
int open_source_file(const char *path)
{
    source_path = path;
    if (path) {
        if (int r = open_input(path); r != Ready)
            return r;
        if (int r = create_outputs(path); r != Ready)
            return r;
    } else {
        symbol_output = highlight_output = symbol_file;
    }
    scanner_reset_state();
    line_no = 1;
    column_no = 0;
    return Ready;
}

// Sets up the source at arg_index, passing over refused ones.
int open_next_source()
{
    for (; arg_index < arg_count; ++arg_index) {
        int r = open_source_file(arg_vector[arg_index]);
        if (r != Skipped)
            return r;
    }
    return Failed;
}

} // namespace

extern "C" int yywrap()
{
    scanner_end_source();
    ++arg_index;
    return open_next_source() == Ready ? 0 : 1;
}

void advance(std::string_view match)
{
    column_no += static_cast<int>(match.size());
}

void advance_position(std::string_view match)
{
    for (char c : match) {
        if (c == '\n') {
            ++line_no;
            column_no = 0;
        } else {
            ++column_no;
        }
    }
}

void next_line()
{
    ++line_no;
    column_no = 0;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

size_t leading_blanks(std::string_view match)
{
    size_t n = 0;
    while (n < match.size() && is_blank(match[n]))
        ++n;
    return n;
}

std::string_view word_at(std::string_view match, int index)
{
    size_t pos = leading_blanks(match);
    for (;;) {
        size_t end = pos;
        while (end < match.size() && !is_blank(match[end]))
            ++end;
        if (index-- == 0)
            return match.substr(pos, end - pos);
        pos = end;
        while (pos < match.size() && is_blank(match[pos]))
            ++pos;
    }
}

std::string_view first_word(std::string_view match)
{
    return word_at(match, 0);
}

std::string_view last_word(std::string_view match)
{
    size_t pos = match.size();
    while (pos > 0 && !is_blank(match[pos - 1]))
        --pos;
    return match.substr(pos);
}

namespace {

// The position of offset within the match, which starts at the current position.
Position position_at(std::string_view match, size_t offset)
{
    Position p{line_no, column_no};
    for (size_t i = 0; i < offset && i < match.size(); ++i) {
        if (match[i] == '\n') {
            ++p.line;
            p.column = 0;
        } else {
            ++p.column;
        }
    }
    return p;
}

bool is_word_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

} // namespace

void write_record(FILE *out, std::initializer_list<RecordField> fields)
{
    static std::string line;
    line.clear();
    char digits[16];
    auto number = [&](int n) {
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
        line.append(digits, end);
    };
    for (const RecordField &f : fields) {
        if (!line.empty())
            line += ' ';
        if (f.kind == RecordField::Number) {
            number(f.number);
        } else if (f.kind == RecordField::Text) {
            line += f.text;
        } else {
            number(f.at.line);
            line += '.';
            number(f.at.column);
        }
    }
    line += '\n';
    fwrite_unlocked(line.data(), 1, line.size(), out);
}

void write_span_record(const char *tag, Position start, Position end)
{
    write_record(highlight_output, {10, tag, start, end});
}

void write_span(const char *tag, std::string_view match)
{
    size_t start = 0;
    size_t end = match.size();
    if (scanner_program.span_form != SpanForm::Whole) {
        start = leading_blanks(match);
        bool (*keep)(char) = scanner_program.span_form == SpanForm::Word
                                 ? is_word_char
                                 : [](char c) { return !is_blank(c); };
        while (end > start && !keep(match[end - 1]))
            --end;
    }
    // Walking the match keeps the end right for a head whose words run over lines.
    write_span_record(tag, position_at(match, start), position_at(match, end));
}

void write_keyword_span(std::string_view match)
{
    write_span_record("keyw", {line_no, column_no},
                      {line_no, column_no + static_cast<int>(match.size())});
}

void write_first_word_span(const char *tag, std::string_view match)
{
    int start = column_no + static_cast<int>(leading_blanks(match));
    write_span_record(tag, {line_no, start},
                      {line_no, start + static_cast<int>(first_word(match).size())});
}

void write_global_record(int code, std::string_view name)
{
    write_record(symbol_output, {code, "#", name, line_no});
}

void write_member_record(int code, std::string_view member)
{
    write_record(symbol_output, {code, current_class, member, line_no});
}

void record_class(std::string_view match)
{
    write_span("func", match);
    current_class = last_word(match);
    write_global_record(8, current_class);
}

void write_error_line(const char *text)
{
    printf("Error: %s in \"%s\" line %d\n", text, shown_path(), line_no);
}

void scanner_fatal(const char *message)
{
    write_error_line(message);
    exit(1);
}

int main(int argc, char **argv)
{
    int c;
    while ((c = getopt(argc, argv, "n:s:")) != -1) {
        if (c == 'n') {
            output_dir = optarg;
        } else if (c == 's') {
            if (symbol_file)
                fclose(symbol_file);
            symbol_file = fopen(optarg, "a");
            if (!symbol_file) {
                fprintf(stderr, "couldn't create \"%s\"\n", optarg);
                return 1;
            }
        }
    }
    if (!symbol_file) {
        printf("Error: no symbol file has been given\n");
        return 1;
    }
    arg_vector = argv;
    arg_count = argc;
    arg_index = optind;
    int ready;
    if (arg_index < arg_count) {
        if (output_dir && mkdir(output_dir, 0777) != 0 && errno != EEXIST) {
            printf("Error: unable to create directory \"%s\",errno: %d\n", output_dir, errno);
            return 1;
        }
        ready = open_next_source();
    } else {
        ready = open_source_file(nullptr);
    }
    if (ready == Ready)
        yylex();
    fclose(symbol_file);
    close_generated();
    if (source_input)
        fclose(source_input);
    return 0;
}
