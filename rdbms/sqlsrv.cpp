// The gateway program: options, the two listening ports, the listener loop
// and the fork of a per-client process for each accepted client.
#include "sqlsrv.h"

#include "autolog.h"
#include "chanio.h"
#include "charmap.h"
#include "cmdloop.h"
#include "corvane.h"
#include "dispatch.h"
#include "errstdou.h"
#include "nodename.h"
#include "omra.h"
#include "replies.h"
#include "sqlcursor.h"
#include "sqltype.h"
#include "strfile.h"
#include "symbol.h"
#include "tevtcp.h"
#include "tup.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

SqlCursor *listener_cursor = nullptr;
volatile int dbx_wait_srv = 1;

int keepalive = 1;
int cv_sockfd = -1;
int om_sockfd = -1;
int corvane_mode = 0;
int omra_mode = 0;

char user_name[LOGIN_TEXT_SIZE];
char user_password[LOGIN_TEXT_SIZE];
char app_name[LOGIN_TEXT_SIZE];

namespace {

struct Backend {
    const char *log_name;
    const char *rowid;
};

// Indexed by rdbms_type, so the order of the entries matters and MAX_RDBMS_TYPE must stay the
// index of the last one.
const Backend backends[] = {
    {"zzora_tevsrv", "ROWID"}, {"zzing_tevsrv", "tid"}, {"zzinf_tevsrv", "rowid"},
    {"zzsyb_tevsrv", "rowid"}, {"zzsdb_tevsrv", ""},    {"zzada_tevsrv", ""},
    {"zzmum_tevsrv", ""},      {"zzvsk_tevsrv", ""},
};
constexpr int MAX_RDBMS_TYPE = 7;

volatile int dbx_wait_child = 1;

// Children reaped by the SIGCHLD handler, traced later by the loop: the
// handler itself must not touch stdio.
struct Reaped {
    pid_t pid;
    int status;
};
constexpr int REAPED_RING = 64;
// Only the handler advances reaped_head and only trace_reaped moves reaped_tail. Both keep
// counting up; the slot is the count modulo REAPED_RING.
Reaped reaped[REAPED_RING];
volatile sig_atomic_t reaped_head = 0;
int reaped_tail = 0;

// The per-client processes that still wait for their login, oldest first,
// with the read ends of their pipes: a child writes one byte once it has its
// client's login in hand and closes its write end once the client has logged
// in (or when it exits), which the listener sees as the end of that pipe.
struct LoginWait {
    int fd;
    pid_t pid;
    bool login_read;
};
LoginWait login_waiting[MAX_LOGIN_WAITING];
int login_waiting_count = 0;

} // namespace

void wait_for_debugger(volatile int *flag) {
    while (*flag)
        sleep(1);
}

// Several children may end while one SIGCHLD is pending, so it reaps until none is left; WNOHANG
// keeps it from waiting for children still running. errno is restored because the interrupted code
// may be about to read it.
void sigcld_handler(int) {
    int saved = errno;
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            break;
        int h = reaped_head;
        reaped[h % REAPED_RING] = {pid, status};
        reaped_head = h + 1;
    }
    errno = saved;
}

// _exit may be called from a signal handler; exit may not, as it runs exit handlers and flushes
// stdio.
void child_exit_handler(int) {
    _exit(1);
}

// The listener's signal mask outside its wait: SIGCHLD is blocked there and
// let in only by pselect, so a child that ends between the reaped children
// being traced and the wait interrupts the wait instead of waiting in the
// ring until some client comes.
static sigset_t listener_wait_mask;

// REQUIRES: SIGCHLD is blocked.
static void trace_reaped() {
    int head = reaped_head;
    if (head - reaped_tail > REAPED_RING)
        reaped_tail = head - REAPED_RING;
    for (; reaped_tail < head; reaped_tail++) {
        const Reaped &r = reaped[reaped_tail % REAPED_RING];
        trace_log(1, "Signal SIGCLD my process id: %d\n", int(getpid()));
        trace_log(1, "wait returned %d errno: %d my_wait: %lx\n", int(r.pid), 0,
                  (unsigned long)(unsigned(r.status)));
    }
}

[[noreturn]] void fatal_errno(const char *what) {
    int e = errno;
    char line[300];
    snprintf(line, sizeof line, "%s in %s, %d\n", strerror(e), what, e);
    fputs(line, stderr);
    trace_log(1, "%s", line);
    exit(1);
}

static void open_log(const char *name) {
    debug_log = open_debug_log(name);
    if (debug_log == nullptr) {
        fprintf(stderr, "Couldn't create logfile\n");
        exit(1);
    }
    trace_log(1, "Pierlink %s\n", SQLSRV_REVISION);
    trace_log(1, "Nodename: %s\n", get_nodename());
    trace_log(1, "Server was compiled under SYS5\n");
}

static void load_strings_or_exit() {
    if (load_strfile("tandel.str") == 0)
        return;
    fprintf(stderr, "Couldn't open stringfile: %s/tandel.str\n", installdir);
    // A directory that starts with a dot is taken as final; otherwise init_installdir sets it anew
    // and the file is tried once more before the process ends.
    if (installdir[0] != '.') {
        init_installdir();
        if (load_strfile("tandel.str") == 0)
            return;
        fprintf(stderr, "Couldn't open stringfile: %s/tandel.str\n", installdir);
    }
    exit(1);
}

// The directory derived from argv[0] comes first so that -m can replace it. The log is opened only
// after the loop, when all -d and -s have been counted, and before the strings are loaded.
void parse_options(int argc, char **argv, int *port_base) {
    set_installdir(argv[0]);
    bool check_env = true;
    *port_base = 0;
    int opt;
    while ((opt = getopt(argc, argv, "67adem:np:stvy")) != -1) {
        switch (opt) {
        case 'a':
            transaction_open = 1;
            break;
        case 'd':
        case 's':
            debug_level++;
            break;
        case 'e':
            check_env = false;
            break;
        case 'm':
            if (copy_installdir(optarg) < 0) {
                fprintf(stderr, "Install directory too long: %s\n", optarg);
                exit(1);
            }
            break;
        case 'n':
            keepalive = 0;
            break;
        case 'p': {
            char *end = nullptr;
            // The upper limit is 65528, so that adding the highest type, 7, still gives 65535. A
            // base of 0 selects the default.
            long v = strtol(optarg, &end, 10);
            // The corvane port is the base + the backend type: it must be a port.
            if (end == optarg || *end != '\0' || v < 0 || v > 65535 - MAX_RDBMS_TYPE) {
                fprintf(stderr, "Invalid port base: %s\n", optarg);
                exit(1);
            }
            *port_base = int(v);
            break;
        }
        case 'v':
            printf("%s %s\n", SQLSRV_TITLE, SQLSRV_REVISION);
            exit(1);
        case 'y':
            abort_on_error = 1;
            break;
        default: // -6, -7, -t, and letters getopt has already complained about
            break;
        }
    }
    if (rdbms_type < 0 || rdbms_type > MAX_RDBMS_TYPE) {
        fprintf(stderr, "Unknown RDBMS type: %d,%s,%d\n", rdbms_type, "rdbms/sqlsrv", 894);
        exit(1);
    }
    rowid_name = backends[rdbms_type].rowid;
    if (debug_level > 0)
        open_log(backends[rdbms_type].log_name);
    strcpy(client_path, ".");
    if (installdir[0] == '\0')
        init_installdir();
    load_strings_or_exit();
    if (check_env)
        check_environment(rdbms_type);
}

int get_cv_portnum(int base) {
    if (rdbms_type < 0 || rdbms_type > MAX_RDBMS_TYPE)
        execerror("Ostra Server;", strfile_fmt(3, "%d"), rdbms_type);
    // With no base given, type 7 listens on 11001 + 7 = 11008.
    int port = (base == 0 ? 11001 : base) + rdbms_type;
    trace_log(1, "get_cv_portnum returns %d\n", port);
    return port;
}

int OpenSocket(int port) {
    trace_log(1, "OpenSocket on port %d\n", port);
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        execerror(SQLSRV_TITLE, strfile_fmt(148, "%d"), errno);
    int on = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        execerror(SQLSRV_TITLE, strfile_fmt(149, "%d"), errno);
    if (keepalive && setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0)
        execerror(SQLSRV_TITLE, strfile_fmt(149, "%d"), errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(uint16_t(port));
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        if (errno == EADDRINUSE)
            execerror(SQLSRV_TITLE, "%s", strfile_msg(150));
        execerror(SQLSRV_TITLE, strfile_fmt(151, "%d"), errno);
    }
    // Bursts of connections wait in the kernel's queue rather than being
    // dropped and tried again a second later.
    if (listen(s, SOMAXCONN) < 0)
        execerror(SQLSRV_TITLE, strfile_fmt(152, "%d"), errno);
    return s;
}

int get_om_user_app_name(int sock, char *rhost, char *user, char *app, SqlCursor *c) {
    get_remhost(sock, rhost);
    if (get_rec_head(c) < 0 || get_rec_body(c) < 0)
        return -1;
    // The body is text only within its LEN bytes; get_rec_body ends it there.
    const char *p = c->recbuf.body;
    // Cleared first because take_word leaves its target alone when no word is left; a body with a
    // user but no application then gives an empty app.
    user[0] = app[0] = '\0';
    if (take_word(p, user, LOGIN_TEXT_SIZE))
        take_word(p, app, LOGIN_TEXT_SIZE);
    // The opening body may carry user/password: keep no copy once it is parsed.
    explicit_bzero(c->recbuf.body, sizeof c->recbuf.body);
    // The precision stops the trace at the slash, so a password after it is not logged.
    trace_log(2, "user_name <%.*s> app_name <%s>\n", int(strcspn(user, "/")), user, app);
    return 0;
}

// The client applications of the suite that use the adobe encoding; none of
// this installation's omra clients does.
static bool is_adobe_application(const char *) {
    return false;
}

// The lowest descriptors as bits for the trace: 3 and 4 give hex 18.
static unsigned long fdset_word(const fd_set *set) {
    unsigned long w = 0;
    for (int fd = 0; fd < int(8 * sizeof w) && fd < FD_SETSIZE; fd++)
        if (FD_ISSET(fd, set))
            w |= 1UL << fd;
    return w;
}

// accept() errors that concern only the connection being accepted, or a
// shortage that passes: the listener goes on.
static bool accept_error_passes(int e) {
    switch (e) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
    case EPERM:
        return true;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        // The connection stays queued, so select would report it again at once; the pause keeps
        // the listener from spinning until descriptors or memory are free.
        usleep(100 * 1000);
        return true;
    default:
        return false;
    }
}

static void set_signal(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART a signal ends a blocking call with EINTR. SA_NOCLDSTOP limits SIGCHLD to
    // children that end, leaving out those merely stopped.
    sa.sa_flags = sig == SIGCHLD ? SA_NOCLDSTOP : 0;
    sigaction(sig, &sa, nullptr);
}

// Reads the login of the connection on `channel`, a corvane client's
// conventions into its session: 0, or -1 when the client sent none in time
// or a broken one. The per-client process reads it, so a client that is slow
// to send it (or whose address is slow to look up) holds no one but itself.
static int read_login(CorvaneSession &session) {
    int r;
    char user_text[LOGIN_TEXT_SIZE];
    if (corvane_mode) {
        tup_conceal = 1;
        r = get_user_app_name(channel, remhost, user_text, app_name, &session.number_style,
                              &session.date_style, &session.curr_pos, session.curr_sym);
        tup_conceal = 0;
        if (r == 0)
            load_char_map(installdir, "sql_map.tbl", map_to_client, map_to_db, SQLSRV_TITLE);
    } else {
        listener_cursor->IOD = channel;
        rec_conceal = 1;
        r = get_om_user_app_name(channel, remhost, user_text, app_name, listener_cursor);
        rec_conceal = 0;
        if (r == 0) {
            if (is_adobe_application(app_name)) {
                OwnAID = 1;
                trace_log(1, "set OwnAID to 1 for adobe mapping\n");
            }
            load_char_map(installdir, "asql_map.tbl", map_to_client, map_to_db, SQLSRV_TITLE);
        }
    }
    if (r == 0) {
        split_login(user_text, user_name, user_password, LOGIN_TEXT_SIZE);
        if (omra_mode) // omra clients log in again with a "U" record
            explicit_bzero(user_password, sizeof user_password);
        trace_log(1, "remhost: <%s> user: <%s> application: <%s>\n", remhost, user_name, app_name);
    }
    explicit_bzero(user_text, sizeof user_text);
    return r;
}

[[noreturn]] static void serve_client() {
    set_signal(SIGCHLD, SIG_IGN);
    set_signal(SIGINT, child_exit_handler);
    set_signal(SIGHUP, child_exit_handler);
    set_signal(SIGTERM, child_exit_handler);
    close(cv_sockfd);
    close(om_sockfd);
    for (int i = 0; i < login_waiting_count; i++)
        close(login_waiting[i].fd);
    login_waiting_count = 0;
    // The login must be done within its time from the accept, however the
    // client spreads its records and tries.
    read_deadline = deadline_after(LOGIN_TIMEOUT_MS);
    // Whatever is written here is ready to go: a reply leaves in full send
    // buffers and a last short write once it is complete. Nagle's rule would
    // hold each short write until the client has acknowledged the ones
    // before it, which a client that delays its acknowledgements does only
    // after some 40 ms.
    int on = 1;
    setsockopt(channel, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A broken login only ends this process, without a word to the client.
    io_errors_fatal = 0;
    CorvaneSession session;
    if (read_login(session) != 0) {
        close(channel);
        exit(0);
    }
    if (corvane_mode)
        login_in_hand();
    io_errors_fatal = 1;
    if (omra_mode) {
        listener_cursor->recbuf.text[0] = '\0';
        snd_record(listener_cursor, 'l', 0);
    }
    if (getenv("DBX_SQLSRV_CHILD") != nullptr || access("dbx_sqlsrv", F_OK) == 0)
        wait_for_debugger(&dbx_wait_child);
    if (corvane_mode) {
        int r = send_login_reply(user_name, user_password);
        explicit_bzero(user_password, sizeof user_password);
        if (r != -1)
            login_done();
        flush_send_buf(channel);
        if (r != -1) {
            command_loop(session);
            char release[] = "release";
            dispatch_command(session, release);
        }
    } else {
        omra_loop(channel);
    }
    close(channel);
    exit(0);
}

static void refuse_no_memory() {
    if (corvane_mode) {
        send_security_error("No more memory");
        flush_send_buf(channel);
    } else {
        listener_cursor->IOD = channel;
        listener_cursor->AC = AC_REFUSED;
        snprintf(listener_cursor->recbuf.text, REC_TEXT_SIZE, "%s", "No more memory");
        snd_record(listener_cursor, 'l', 0);
    }
}

static void forget_login_wait(int i) {
    close(login_waiting[i].fd);
    for (; i + 1 < login_waiting_count; i++)
        login_waiting[i] = login_waiting[i + 1];
    login_waiting_count--;
}

// Takes in what the pipes of the waiting processes say: a byte, that the
// process has its login; the end, that its client has logged in or that it
// is gone, so that it no longer waits.
static void note_login_pipes(const fd_set *ready) {
    for (int i = 0; i < login_waiting_count;) {
        LoginWait &w = login_waiting[i];
        if (ready == nullptr || FD_ISSET(w.fd, ready)) {
            char byte;
            ssize_t n = read(w.fd, &byte, 1);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                forget_login_wait(i);
                continue;
            }
            if (n > 0)
                w.login_read = true;
        }
        i++;
    }
}

// With every place taken, the newcomer must not be the one turned away, or
// peers that hold silent connections would lock every real client out: the
// process that has waited longest ends instead, preferring one that has no
// login yet. Its pipe is read first, so that one that has just let its client
// in is never ended.
static void make_room_for_a_login() {
    note_login_pipes(nullptr);
    if (login_waiting_count < MAX_LOGIN_WAITING)
        return;
    int victim = 0;
    for (int i = 0; i < login_waiting_count; i++)
        if (!login_waiting[i].login_read) {
            victim = i;
            break;
        }
    trace_log(1, "%d clients wait for their login: process %d ended\n", login_waiting_count,
              int(login_waiting[victim].pid));
    kill(login_waiting[victim].pid, SIGKILL);
    forget_login_wait(victim);
}

// Forks the per-client process of `channel`, with the pipe that tells the
// listener when its login has been read; a fork that fails is answered.
static void fork_client() {
    int fds[2];
    bool piped = pipe2(fds, O_CLOEXEC) == 0;
    // select() must be able to watch the listener's end, and reading it must
    // never block: the listener also looks at it before it ends a process.
    if (piped && (fds[0] >= FD_SETSIZE || fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0)) {
        close(fds[0]);
        close(fds[1]);
        errno = EMFILE;
        piped = false;
    }
    pid_t pid = piped ? fork() : -1;
    if (pid == 0) {
        sigprocmask(SIG_SETMASK, &listener_wait_mask, nullptr);
        close(fds[0]);
        login_pending_fd = fds[1];
        serve_client();
    }
    if (pid < 0) {
        trace_log(1, "Fork failed, errno: %d\n", errno);
        if (piped) {
            close(fds[0]);
            close(fds[1]);
        }
        refuse_no_memory();
        return;
    }
    close(fds[1]);
    login_waiting[login_waiting_count++] = {fds[0], pid, false};
}

[[noreturn]] void listener_loop() {
    set_signal(SIGCHLD, sigcld_handler);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &listener_wait_mask);
    sigdelset(&listener_wait_mask, SIGCHLD);
    // One client's broken connection never ends the listener.
    io_errors_fatal = 0;
    for (;;) {
        trace_reaped();
        fd_set rfds, wfds, efds;
        FD_ZERO(&rfds);
        FD_ZERO(&wfds);
        FD_ZERO(&efds);
        FD_SET(cv_sockfd, &rfds);
        FD_SET(om_sockfd, &rfds);
        int maxfd = cv_sockfd > om_sockfd ? cv_sockfd : om_sockfd;
        for (int i = 0; i < login_waiting_count; i++) {
            FD_SET(login_waiting[i].fd, &rfds);
            if (login_waiting[i].fd > maxfd)
                maxfd = login_waiting[i].fd;
        }
        trace_log(2, "readfds %lx\t", fdset_word(&rfds));
        trace_log(2, "writefds %lx\t", fdset_word(&wfds));
        trace_log(2, "exceptfds %lx\n", fdset_word(&efds));
        int n = pselect(maxfd + 1, &rfds, &wfds, &efds, nullptr, &listener_wait_mask);
        int select_errno = errno;
        trace_log(2, "select returns: %d\n", n);
        if (n < 0 && select_errno != EINTR) {
            errno = select_errno;
            fatal_errno("select");
        }
        if (n < 1)
            continue;
        trace_log(2, "READFDS %lx\t", fdset_word(&rfds));
        trace_log(2, "WRITEFDS %lx\t", fdset_word(&wfds));
        trace_log(2, "EXCEPTFDS %lx\n", fdset_word(&efds));
        note_login_pipes(&rfds);
        if (!FD_ISSET(cv_sockfd, &rfds) && !FD_ISSET(om_sockfd, &rfds))
            continue;
        trace_log(1, "corvane_mode: %d omra_mode: %d\n", corvane_mode, omra_mode);
        corvane_mode = FD_ISSET(cv_sockfd, &rfds) ? 1 : 0;
        omra_mode = FD_ISSET(om_sockfd, &rfds) ? 1 : 0;
        // The corvane client waits for the next pass, and is taken then: a
        // stream of omra connections must not keep the corvane port waiting.
        static bool corvane_waited = false;
        if (corvane_mode && omra_mode) {
            if (corvane_waited)
                omra_mode = 0;
            else
                corvane_mode = 0;
        }
        corvane_waited = omra_mode && FD_ISSET(cv_sockfd, &rfds);
        trace_log(1, "corvane_mode: %d omra_mode: %d\n", corvane_mode, omra_mode);

        channel = accept4(corvane_mode ? cv_sockfd : om_sockfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (channel < 0) {
            if (accept_error_passes(errno))
                continue;
            fatal_errno("accept");
        }
        trace_log(1, "Channel: %d\n", channel);
        OwnAID = 0;
        if (login_waiting_count >= MAX_LOGIN_WAITING)
            make_room_for_a_login();
        fork_client();
        close(channel);
        clear_read_ahead(channel);
    }
}
