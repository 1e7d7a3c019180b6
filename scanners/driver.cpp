// The driver every scanner program shares: its command line, the set-up of
// each source in turn, the generated record files and their names in the
// symbol file, and the record writers the rule actions call.
#include "driver.h"
#include "fd_io.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

int yylex();
extern "C" int yywrap();

RecordOutput *symbol_output = nullptr;
RecordOutput *highlight_output = nullptr;
const char *source_path = nullptr;
int line_no = 1;
int column_no = 0;
std::string current_class;

namespace {

RecordOutput symbol_file;
const char *output_dir = nullptr;
char **arg_vector = nullptr;
int arg_count = 0;
int arg_index = 0;

int source_fd = -1; // standard input until a source opens
bool source_at_end = false;
RecordOutput generated_symbols;
RecordOutput generated_highlights;

// Above this much, records leave before their file is complete, so that a
// huge source does not hold all of its records in memory.
constexpr size_t flush_threshold = 1 << 20;

enum SetupResult { Ready = 0, Failed = 1, Skipped = 2 };

const char *shown_path() {
    return source_path ? source_path : "(null)";
}

// Write errors are ignored, as the callers expect of these files.
void output_flush(RecordOutput &out) {
    if (out.fd >= 0)
        writeAll(out.fd, out.pending.data(), out.pending.size());
    out.pending.clear();
}

void output_close(RecordOutput &out) {
    if (out.fd < 0)
        return;
    output_flush(out);
    close(out.fd);
    out.fd = -1;
}

bool has_control_character(const char *path) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(path); *p; ++p)
        if (*p < 0x20 || *p == 0x7f)
            return true;
    return false;
}

// The refusal must not itself carry the control characters to the reader.
// what names the kind of path: "source path", "output directory", ...
void refuse_path(const char *what, const char *path) {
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
    printf("Error: refused %s \"%s\": it holds a control character\n", what, shown.c_str());
}

void close_generated() {
    output_close(generated_symbols);
    output_close(generated_highlights);
}

// Ends the run at once; what was written so far stays in the files.
[[noreturn]] void end_run(int status) {
    close_generated();
    output_close(symbol_file);
    exit(status);
}

bool is_directory(const char *dir) {
    struct stat st;
    return dir && *dir && stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

// -n first, then TMPDIR, then the system's temporary directory: the
// output directory the caller asked for must not be overridden by the
// environment.
std::string usable_dir() {
    const char *dir = P_tmpdir;
    if (is_directory(output_dir)) {
        dir = output_dir;
    } else if (const char *tmp = getenv("TMPDIR"); is_directory(tmp)) {
        // Every generated name reaches the symbol file, one a line.
        if (has_control_character(tmp)) {
            refuse_path("temporary directory", tmp);
            end_run(1);
        }
        dir = tmp;
    }
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    return d;
}

// Chosen once per run rather than twice per source; a directory that goes
// away during the run is noticed when a file cannot be created in it.
std::string generated_dir;

// Creates a file under an unpredictable name that did not exist before, so
// that no other process can have planted it between naming and opening.
// Mode 0666 leaves the permissions to the creation mask: the caller, who
// may be another user than the effective one, reads these files.
int create_in(const std::string &dir, const char *prefix, std::string &name) {
    static constexpr char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char bits[6];
        if (getrandom(bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits))
            return -1;
        name = dir + "/" + prefix;
        for (unsigned char b : bits)
            name += letters[b % (sizeof letters - 1)];
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

bool create_generated(const char *prefix, std::string &name, RecordOutput &out) {
    if (generated_dir.empty())
        generated_dir = usable_dir();
    int fd = create_in(generated_dir, prefix, name);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
        if (std::string dir = usable_dir(); dir != generated_dir) {
            generated_dir = dir;
            fd = create_in(generated_dir, prefix, name);
        }
    }
    if (fd < 0) {
        printf("Error: unable to create \"%s\",errno: %d\n", name.c_str(), errno);
        return false;
    }
    out.fd = fd;
    return true;
}

void append_name(const std::string &name) {
    symbol_file.pending += name;
    symbol_file.pending += '\n';
}

int open_input(const char *path) {
    if (has_control_character(path)) {
        refuse_path("source path", path);
        return Skipped;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        // A directory opens but cannot be read; say so here rather than
        // let the matcher fail on its first read.
        close(fd);
        fd = -1;
        errno = EISDIR;
    }
    if (fd < 0) {
        printf("Error: unable to open file \"%s\",errno: %d\n", path, errno);
        return Failed;
    }
    if (scanner_program.check_real_reader && access(path, R_OK) != 0) {
        printf("Error: skipped source \"%s\": the real user may not read it\n", path);
        close(fd);
        return Skipped;
    }
    if (source_fd >= 0)
        close(source_fd);
    source_fd = fd;
    source_at_end = false;
    return Ready;
}

int create_outputs(const char *path) {
    close_generated();
    std::string highlight_name;
    if (scanner_program.symbol_prefix) {
        std::string symbol_name;
        if (!create_generated(scanner_program.symbol_prefix, symbol_name, generated_symbols))
            return Failed;
        if (!create_generated(scanner_program.highlight_prefix, highlight_name,
                              generated_highlights)) {
            // The caller reads the names in pairs: one name alone would
            // pair every later name of the symbol file wrongly.
            close(generated_symbols.fd);
            generated_symbols.fd = -1;
            unlink(symbol_name.c_str());
            return Failed;
        }
        append_name(symbol_name);
        append_name(highlight_name);
        output_flush(symbol_file);
        write_record(&generated_symbols, {1, path});
        write_record(&generated_symbols, {2, path, highlight_name});
    } else {
        if (!create_generated(scanner_program.highlight_prefix, highlight_name,
                              generated_highlights))
            return Failed;
        append_name(highlight_name);
        output_flush(symbol_file);
        write_record(&generated_highlights, {2, path, highlight_name});
    }
    symbol_output = &generated_symbols;
    highlight_output = &generated_highlights;
    printf("%s...\n", path);
    fflush(stdout);
    return Ready;
}

// Per-source set-up; a null path is standard-input mode.
int open_source_file(const char *path) {
    source_path = path;
    if (path) {
        if (int r = open_input(path); r != Ready)
            return r;
        if (int r = create_outputs(path); r != Ready)
            return r;
    } else {
        symbol_output = highlight_output = &symbol_file;
    }
    scanner_reset_state();
    line_no = 1;
    column_no = 0;
    return Ready;
}

// Sets up the source at arg_index, passing over refused ones.
int open_next_source() {
    for (; arg_index < arg_count; ++arg_index) {
        int r = open_source_file(arg_vector[arg_index]);
        if (r != Skipped)
            return r;
    }
    return Failed;
}

} // namespace

extern "C" int yywrap() {
    scanner_end_source();
    ++arg_index;
    return open_next_source() == Ready ? 0 : 1;
}

void advance_position(std::string_view match) {
    for (char c : match) {
        if (c == '\n') {
            ++line_no;
            column_no = 0;
        } else {
            ++column_no;
        }
    }
}

size_t leading_blanks(std::string_view match) {
    size_t n = 0;
    while (n < match.size() && is_blank(match[n]))
        ++n;
    return n;
}

std::string_view word_at(std::string_view match, int index) {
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

std::string_view first_word(std::string_view match) {
    return word_at(match, 0);
}

std::string_view without_trailing_blanks(std::string_view match) {
    while (!match.empty() && is_blank(match.back()))
        match.remove_suffix(1);
    return match;
}

std::string_view last_word(std::string_view match) {
    size_t pos = match.size();
    while (pos > 0 && !is_blank(match[pos - 1]))
        --pos;
    return match.substr(pos);
}

namespace {

// The position of offset within the match, which starts at the current position.
Position position_at(std::string_view match, size_t offset) {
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

bool is_word_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

} // namespace

void write_record(RecordOutput *out, std::initializer_list<RecordField> fields) {
    // A record is put together on the stack and joins the file's pending
    // text in one piece; only a record with a very long text spills early.
    // The margin behind end holds the separators written after a number.
    char buf[256 + 8];
    char *p = buf;
    char *const end = buf + 256;
    std::string &line = out->pending;
    auto spill = [&] {
        line.append(buf, p);
        p = buf;
    };
    bool first = true;
    for (const RecordField &f : fields) {
        // Room for a blank and a position (two numbers and a dot).
        if (end - p < 32)
            spill();
        if (!first)
            *p++ = ' ';
        first = false;
        if (f.kind == RecordField::Number) {
            p = std::to_chars(p, end, f.number).ptr;
        } else if (f.kind == RecordField::Text) {
            if (f.text.size() <= static_cast<size_t>(end - p)) {
                memcpy(p, f.text.data(), f.text.size());
                p += f.text.size();
            } else {
                spill();
                line += f.text;
            }
        } else {
            p = std::to_chars(p, end, f.at.line).ptr;
            *p++ = '.';
            p = std::to_chars(p, end, f.at.column).ptr;
        }
    }
    if (p == end)
        spill();
    *p++ = '\n';
    line.append(buf, p);
    if (line.size() >= flush_threshold)
        output_flush(*out);
}

void write_span_record(const char *tag, Position start, Position end) {
    write_record(highlight_output, {10, tag, start, end});
}

void write_span(const char *tag, std::string_view match) {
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

void write_keyword_span(std::string_view match) {
    write_span_record("keyw", {line_no, column_no},
                      {line_no, column_no + static_cast<int>(match.size())});
}

void write_first_word_span(const char *tag, std::string_view match) {
    int start = column_no + static_cast<int>(leading_blanks(match));
    write_span_record(tag, {line_no, start},
                      {line_no, start + static_cast<int>(first_word(match).size())});
}

void write_global_record(int code, std::string_view name) {
    write_record(symbol_output, {code, "#", name, line_no});
}

void write_member_record(int code, std::string_view member) {
    write_record(symbol_output, {code, current_class, member, line_no});
}

void record_class(std::string_view match) {
    write_span("func", match);
    current_class = last_word(match);
    write_global_record(8, current_class);
}

void write_error_line(const char *text) {
    printf("Error: %s in \"%s\" line %d\n", text, shown_path(), line_no);
}

int read_source(char *buf, size_t max) {
    if (source_at_end)
        return 0;
    ssize_t n;
    do
        n = read(source_fd >= 0 ? source_fd : STDIN_FILENO, buf, max);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        scanner_fatal("input in flex scanner failed");
    // Only an empty read is the end: the kernel's generated files give a
    // page or so per read although they are regular files.
    if (n == 0)
        source_at_end = true;
    return static_cast<int>(n);
}

void scanner_fatal(const char *message) {
    write_error_line(message);
    end_run(1);
}

namespace {

// A standard stream the caller closed would otherwise be the descriptor the
// symbol file gets, and console text (progress lines, the option parser's
// messages) would land in it as if it were a file name.
bool open_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free descriptor: this one, as those below are open.
        int got = open("/dev/null", O_RDWR);
        if (got != fd)
            return false;
    }
    return true;
}

} // namespace

int scanner_main(int argc, char **argv) {
    if (!open_standard_streams())
        return 1;
    // A caller that stops reading the progress lines must not cost it the
    // records of the sources still to come: a failed write is ignored.
    signal(SIGPIPE, SIG_IGN);
    int c;
    while ((c = getopt(argc, argv, "n:s:")) != -1) {
        if (c == 'n') {
            output_dir = optarg;
        } else if (c == 's') {
            output_close(symbol_file);
            symbol_file.fd = open(optarg, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
            if (symbol_file.fd < 0) {
                fprintf(stderr, "couldn't create \"%s\"\n", optarg);
                return 1;
            }
        }
    }
    if (symbol_file.fd < 0) {
        printf("Error: no symbol file has been given\n");
        return 1;
    }
    arg_vector = argv;
    arg_count = argc;
    arg_index = optind;
    int ready;
    if (arg_index < arg_count) {
        // Every generated name reaches the symbol file, one a line.
        if (output_dir && has_control_character(output_dir)) {
            refuse_path("output directory", output_dir);
            output_close(symbol_file);
            return 1;
        }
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
    output_close(symbol_file);
    close_generated();
    if (source_fd >= 0)
        close(source_fd);
    return 0;
}
