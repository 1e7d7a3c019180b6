// The real vsk_tevsrv in the test sandbox: options, string file, the root
// check, its ports, detaching, the debug log, and a listener that outlives
// clients that misbehave.
#include "daemon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace vesktest;

namespace {

// Serves both as the program to start and as the text gateway_pids compares with a process's first
// argument, so the two uses must keep the same spelling.
const std::string GATEWAY = GATEWAY_BIN;
const std::string REVISION_LINE =
    "Tandel's Querydock @(#)KEL $Revision: 2.7 $ $Date: 1995-07-12 11:28:48+01 $ $State: Rel $\n";
// The ports used when neither an option nor a services entry says otherwise. start() waits on them
// by default.
constexpr int CV_PORT = 11008, OM_PORT = 11027;

bool contains(const std::string &hay, const std::string &needle) {
    return hay.find(needle) != std::string::npos;
}

// Four bytes in network order. The length is given explicitly since small numbers begin with zero
// bytes.
std::string be32(uint32_t v) {
    v = htonl(v);
    return std::string(reinterpret_cast<char *>(&v), 4);
}

// Builds a request by hand: a 12-byte head ending in the element count, then for each element the
// tag 2, a length that includes the NUL, the text and the NUL. The single element "syncron" makes
// 12 + 8 + 8 = 28 bytes.
std::string corvane_message(const std::vector<std::string> &elements) {
    std::string m = be32(0) + be32(0) + be32(uint32_t(elements.size()));
    for (const auto &e : elements)
        m += be32(2) + be32(uint32_t(e.size() + 1)) + e + std::string(1, '\0');
    return m;
}

// Only frames the line as a message of one element, so it also serves for sending a command after
// the login.
std::string corvane_login(const std::string &line) {
    return corvane_message({line});
}

// Pads with NULs to a fixed width, and cuts a longer value without notice.
std::string slot(const std::string &v, size_t width) {
    std::string s = v;
    s.resize(width, '\0');
    return s;
}

// A record of cursor 1 (the opening record: cursor 0) with the body.
std::string omra_record(char type, const std::string &body) {
    // The head is seven fields of 8 bytes, 56 in all, with numbers written as decimal text. The
    // first is the body's length, so "joe app" gives "7". The record type is the byte at offset
    // 48, where tests look for it in replies.
    return slot(std::to_string(body.size()), 8) + slot(type == 'O' ? "0" : "1", 8) + slot("0", 8) +
           slot("0", 8) + slot("0", 8) + slot("0", 8) + std::string(1, type) + slot("0", 7) + body;
}

std::string omra_opening(const std::string &body) {
    return omra_record('O', body);
}

// The expected answer to an opening record: a bare 56-byte head of type l with no body.
const std::string L_RECORD = slot("0", 8) + slot("0", 8) + slot("0", 8) + slot("0", 8) +
                             slot("0", 8) + slot("0", 8) + "l" + slot("0", 7);

// Makes a real connection and drops it, so a running gateway sees one more client that leaves
// without sending anything.
bool port_open(int port) {
    int fd = connect_tcp("127.0.0.1", port);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

// Every vsk_tevsrv process in this PID namespace: the tests' own only.
std::vector<pid_t> gateway_pids() {
    std::vector<pid_t> pids;
    DIR *d = opendir("/proc");
    while (dirent *e = readdir(d)) {
        // Names in /proc that are not numbers give 0 here and are skipped below.
        pid_t pid = atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::string cmd = read_file("/proc/" + std::string(e->d_name) + "/cmdline");
        std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
        // The state letter follows the command name, which stands in parentheses and may contain
        // some itself; searching from the end finds the right one.
        size_t paren = stat.rfind(") ");
        bool zombie = paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0;
        // cmdline separates arguments by NULs. Comparing one character beyond the path makes sure
        // the first argument ends there, so a program whose path merely starts the same is not
        // matched.
        if (!zombie && cmd.compare(0, GATEWAY.size() + 1, GATEWAY + std::string(1, '\0')) == 0)
            pids.push_back(pid);
    }
    closedir(d);
    return pids;
}

std::string server_side_timer(int port);

// Gives each test its own install directory and its own working directory, where the debug log and
// the command's output end up. Tests with several cases call TearDown and SetUp by hand to get a
// fresh pair and a log without older lines.
struct GatewayTest : ::testing::Test {
    std::string install, work;

    static void SetUpTestSuite() {
        // Detached gateways become our children, so that we stop and reap them.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    void SetUp() override {
        install = make_temp_dir("gwinst");
        work = make_temp_dir("gwwork");
        // Set explicitly so that a user other than root can get in: the root check runs a copy of
        // the program from this directory as user 65534.
        chmod(install.c_str(), 0755);
        chmod(work.c_str(), 0777);
        write_file(install + "/tandel.str", read_file(TANDEL_STR));
    }
    void TearDown() override {
        // Covers the listener and its per-client processes alike. They must be gone before the
        // directories are removed and before the next case needs the ports.
        for (pid_t pid : gateway_pids()) {
            Process p{pid, "", ""};
            stop(p, SIGKILL, 5000);
        }
        // Collects adopted children that have already ended, without waiting for any still
        // running.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        remove_tree(install);
        remove_tree(work);
    }

    // Runs the command; its exit status (or -1 when it did not end in time).
    int run(std::vector<std::string> args, Process *out = nullptr) {
        args.insert(args.begin(), GATEWAY);
        Process p = spawn(args, {"DBX_SRV=", "DBX_SQLSRV_CHILD="}, work, work + "/cmd");
        int st = wait_exit(p, 10000);
        if (out)
            *out = p;
        // Death by a signal gives -1 as well, so a test that cares about the signal has to use
        // spawn and wait_exit itself.
        return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::string err() { return read_file(work + "/cmd.err"); }
    std::string out() { return read_file(work + "/cmd.out"); }
    // Reads the file anew on every call, so it can be polled inside eventually() while the gateway
    // is still writing.
    std::string log() { return read_file(work + "/zzvsk_tevsrv"); }

    // Starts a detached gateway and waits until both ports answer.
    void start(std::vector<std::string> args, int cv = CV_PORT, int om = OM_PORT) {
        // Appended behind the caller's options, so tests pass just what they are about. The
        // command's own exit status 0 means that it has detached, not yet that the ports answer.
        args.push_back("-m");
        args.push_back(install);
        // A failing ASSERT leaves only this helper; the calling test carries on and will report
        // further failures of its own.
        ASSERT_EQ(run(args), 0) << err();
        ASSERT_TRUE(wait_tcp(cv) && wait_tcp(om)) << err();
    }
};

TEST_F(GatewayTest, VersionAndOptionErrors) {
    EXPECT_EQ(run({"-v"}), 1);
    EXPECT_EQ(out(), REVISION_LINE);
    // -v prints and exits from its third place, after -a and -n and before -d is looked at.
    EXPECT_EQ(run({"-a", "-n", "-v", "-d"}), 1); // -v acts where it stands
    EXPECT_EQ(out(), REVISION_LINE);
    EXPECT_FALSE(port_open(CV_PORT));
    // 65530 is a plain number but still refused: the port choice test shows the corvane port at
    // base + 7, here 65537, above the highest port 65535.
    const struct {
        std::vector<std::string> args;
        const char *message;
    } bad[] = {
        {{"-m", std::string(100, 'd')}, "Install directory too long"},
        {{"-p", "12x"}, "Invalid port base: 12x"},
        {{"-p", "65530"}, "Invalid port base: 65530"},
    };
    for (const auto &b : bad) {
        EXPECT_EQ(run(b.args), 1) << b.message;
        EXPECT_TRUE(contains(err(), b.message)) << err();
    }
}

TEST_F(GatewayTest, AcceptsEveryOptionOfItsTable) {
    // -d and -s each raise the level by one, to 2: select traces and no
    // level-3 record trace; -n leaves the sockets without keepalive; -6 -7
    // -t do nothing; an unknown letter gets the option parser's complaint and
    // the gateway serves all the same.
    start({"-d", "-s", "-a", "-e", "-n", "-y", "-6", "-7", "-t", "-x"});
    EXPECT_TRUE(contains(err(), "invalid option -- 'x'")) << err();
    int om = connect_tcp("127.0.0.1", OM_PORT);
    ASSERT_TRUE(send_all(om, omra_opening("joe app")));
    std::string rec;
    EXPECT_TRUE(recv_exact(om, 56, rec));
    EXPECT_EQ(rec, L_RECORD);
    // The connection must still be open for this, as the kernel's table is searched for an
    // established one. "00" confirms that -n took effect.
    EXPECT_EQ(server_side_timer(OM_PORT), "00");
    close(om);
    int cv = connect_tcp("127.0.0.1", CV_PORT);
    ASSERT_TRUE(send_all(cv, corvane_login("alice/alice1 app")));
    std::string reply;
    EXPECT_TRUE(recv_exact(cv, 12, reply));
    // The head of the login reply: message type 0, then the tag 4 of an array with 3 elements.
    EXPECT_EQ(reply, be32(0) + be32(4) + be32(3));
    close(cv);
    // Polled because the log is written by other processes. The missing record trace is checked
    // after this line has appeared, when the log is known to have content.
    EXPECT_TRUE(eventually([&] { return contains(log(), "select returns: 1\n"); })) << log();
    EXPECT_FALSE(contains(log(), "SQL RECHEAD")) << "level 3 is not reached";
}

TEST_F(GatewayTest, StringFileErrorsEndWithStatusOne) {
    std::string empty = make_temp_dir("gwempty");
    std::string wrong = make_temp_dir("gwwrong");
    std::string strings = read_file(TANDEL_STR);
    // The entry is searched with the newline before it, so that 0226 inside another text does not
    // match. The changed file ends with the replaced entry.
    size_t rev = strings.find("\n0226 ");
    ASSERT_NE(rev, std::string::npos);
    write_file(wrong + "/tandel.str", strings.substr(0, rev) + "\n0226 1-Jan-99\n");
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-m", empty},
         "Couldn't open stringfile: " + empty +
             "/tandel.str\n"
             "Couldn't open stringfile: ./tandel.str\n"},
        {{"-m", "./nothere"}, "Couldn't open stringfile: ./nothere/tandel.str\n"},
        {{"-m", wrong}, "incompatible revisions: <7-Sep-94>  <1-Jan-99>"},
    };
    // The first case expects two lines because a failed directory is followed by a try in the
    // current one. run() starts the command in work, which holds no string file, so that try fails
    // too.
    for (const auto &c : cases) {
        EXPECT_EQ(run(c.args), 1) << c.message;
        EXPECT_TRUE(contains(err(), c.message)) << err();
    }
    EXPECT_FALSE(port_open(CV_PORT));
    remove_tree(empty);
    remove_tree(wrong);
}

TEST_F(GatewayTest, RefusesToRunAsAnyoneButRoot) {
    // The build may lie where only root can reach (a checkout in root's home):
    // the other user runs a copy from the sandbox's /tmp.
    std::string copy = install + "/vsk_tevsrv";
    write_file(copy, read_file(GATEWAY), 0755);
    std::string errfile = work + "/nonroot.err";
    pid_t pid = fork();
    if (pid == 0) {
        // Opened while the child is still root; the descriptor stays usable after the change of
        // user.
        int fd = open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(fd, 2);
        // The order matters: groups and group id must be given up while the process is still root,
        // because after setuid it may no longer change them.
        if (chdir(work.c_str()) != 0 || setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
            setuid(65534) != 0)
            _exit(126);
        unsetenv("DBX_SRV");
        // The closing null needs its cast, since the argument list is variadic and must end in a
        // pointer.
        execl(copy.c_str(), copy.c_str(), "-m", install.c_str(), (char *)nullptr);
        _exit(127);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    // 1 is the gateway's own refusal. The child uses 126 when its preparation fails and 127 when
    // the program cannot be started, so neither passes for the refusal.
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_TRUE(
        contains(read_file(errfile), "Tandel's Querydock The server must be started by root"))
        << read_file(errfile);
    EXPECT_FALSE(port_open(CV_PORT));
    EXPECT_FALSE(port_open(OM_PORT));
}

TEST_F(GatewayTest, BusyPortEndsTheStart) {
    // Either port alone must stop the start. With the omra port taken, the corvane port may
    // already have been bound, so the check below that no gateway process is left matters most
    // there.
    for (int port : {CV_PORT, OM_PORT}) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(listen(s, 1), 0);
        // Calls run() and not start(), because start() expects success and then waits for both
        // ports.
        EXPECT_EQ(run({"-d", "-m", install}), 1) << port;
        EXPECT_TRUE(contains(err(), "Tandel's Querydock Port already in use")) << err();
        close(s);
        EXPECT_TRUE(gateway_pids().empty());
    }
}

TEST_F(GatewayTest, PortChoice) {
    // The base given with -p moves the corvane port alone: 12000 gives 12007 while omra stays at
    // 11027. A services entry moves the omra port alone, and only when it is for tcp; the udp
    // entry is passed over.
    const struct {
        std::vector<std::string> args;
        const char *services; // bound over the sandbox's /etc/services when set
        int cv, om;
    } cases[] = {
        {{"-d"}, nullptr, 11008, 11027},
        {{"-d", "-p", "0"}, nullptr, 11008, 11027},
        {{"-d", "-p", "12000"}, nullptr, 12007, 11027},
        {{"-d"}, "vsk_tevsrv\t12345/tcp\n", 11008, 12345},
        {{"-d"}, "vsk_tevsrv\t12346/udp\n", 11008, 11027},
    };
    for (const auto &c : cases) {
        std::string fixture = work + "/services";
        if (c.services) {
            write_file(fixture, c.services);
            // Covers the system's file for a moment instead of editing it. This needs the right to
            // mount, and the mount has to be gone before the next case reads the file.
            ASSERT_EQ(mount(fixture.c_str(), "/etc/services", nullptr, MS_BIND, nullptr), 0);
        }
        start(c.args, c.cv, c.om);
        EXPECT_TRUE(contains(log(), "corvane port " + std::to_string(c.cv)));
        EXPECT_TRUE(contains(log(), "omra port " + std::to_string(c.om) + "\n"));
        if (c.services)
            umount("/etc/services");
        TearDown();
        SetUp();
    }
}

TEST_F(GatewayTest, DetachesAndTheListenerServes) {
    Process cmd;
    std::vector<std::string> args{"-d", "-m", install};
    ASSERT_EQ(run(args, &cmd), 0); // the command itself returns at once
    ASSERT_TRUE(wait_tcp(CV_PORT) && wait_tcp(OM_PORT));
    // The probes of wait_tcp are clients too and may each have a process for a moment, so the
    // count is polled until the listener alone remains.
    ASSERT_TRUE(eventually([] { return gateway_pids().size() == 1; }));
    EXPECT_NE(gateway_pids()[0], cmd.pid);

    int fd = connect_tcp("127.0.0.1", OM_PORT);
    ASSERT_TRUE(send_all(fd, omra_opening("joe app")));
    std::string rec;
    ASSERT_TRUE(recv_exact(fd, 56, rec));
    EXPECT_EQ(rec, L_RECORD);
    // Closes just the sending side: the per-client process sees the end of input, and the test can
    // still watch the gateway close the connection.
    shutdown(fd, SHUT_WR); // the per-client process ends when the client does
    EXPECT_TRUE(wait_closed(fd));
    close(fd);
}

TEST_F(GatewayTest, DebugLogHeaderLevelsAndNoSecrets) {
    // Each d raises the level by one, also when written together as -dd. The absent texts belong
    // to higher levels, so each case checks the upper bound of its level as well as its content.
    const struct {
        const char *level_args;
        int level;
        std::vector<const char *> present, absent;
    } cases[] = {
        {"-d",
         1,
         {"corvane port 11008, portnum 0\n", "Channel: "},
         {"select returns", "get_msg has"}},
        {"-dd",
         2,
         {"select returns: 1\n", "Remote Host Address: <127.0.0.1>\n"},
         {"tup_get has to"}},
        {"-dddd", 4, {"tup_get has to read 12 bytes", "bytes not shown>", "SQL RECBODY"}, {}},
    };
    for (const auto &c : cases) {
        start({c.level_args});
        int cv = connect_tcp("127.0.0.1", CV_PORT);
        ASSERT_TRUE(send_all(cv, corvane_login("joe/s3cr3t/x app 1 0 0 $")));
        // Waiting for the gateway to close first means that the process has gone through the login
        // before the log is read.
        EXPECT_TRUE(wait_closed(cv));
        close(cv);
        int om = connect_tcp("127.0.0.1", OM_PORT);
        ASSERT_TRUE(send_all(om, omra_opening("ann/0pensesame app")));
        std::string rec;
        EXPECT_TRUE(recv_exact(om, 56, rec));
        shutdown(om, SHUT_WR);
        EXPECT_TRUE(wait_closed(om));
        close(om);

        std::string text = log();
        // rfind with position 0 tries a match at the very start only, so this checks that the log
        // begins with the header and not merely contains it.
        EXPECT_EQ(text.rfind("Pierlink @(#)KEL $Revision: 2.7 $ $Date: 1995-07-12 11:28:48+01 $ "
                             "$State: Rel $\nNodename: vesk-test\nServer was compiled under SYS5\n",
                             0),
                  0u)
            << c.level;
        EXPECT_TRUE(contains(text, "user: <joe> application: <app>")) << c.level;
        EXPECT_TRUE(contains(text, "user: <ann> application: <app>")) << c.level;
        for (const char *p : c.present)
            EXPECT_TRUE(contains(text, p)) << c.level << " lacks " << p;
        for (const char *a : c.absent)
            EXPECT_FALSE(contains(text, a)) << c.level << " has " << a;
        // Checked at every level of the table, including 4, where message bodies are traced and a
        // password would be most likely to show.
        EXPECT_FALSE(contains(text, "s3cr3t")) << text;
        EXPECT_FALSE(contains(text, "0pensesame")) << text;
        struct stat st {};
        ASSERT_EQ(stat((work + "/zzvsk_tevsrv").c_str(), &st), 0);
        // Only the owner may read or write the log, whatever the umask was.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        TearDown();
        SetUp();
    }
}

TEST_F(GatewayTest, ReadsTheCorvaneLogin) {
    // The line holds user/password, application, number style, date style, currency position and
    // currency symbol, separated by blanks. Numbers beyond 32 bits stop at the limit: 4294967296
    // becomes 2147483647. Of two elements the first alone is used. A user name of 2500 characters
    // is cut to 79, and nothing is left over as an application.
    const struct {
        std::vector<std::string> elements;
        std::string user, app, styles;
    } cases[] = {
        {{"alice/pw app 1 2 1 DM"},
         "alice",
         "app",
         "number style: 1, date style: 2 curr_pos: 1 curr_sym: <DM>"},
        {{"someone maskplayer 1 0 0"}, "someone", "maskplayer", "Resetting number style to 0\n"},
        {{"gopher app"}, "gopher", "app", "number style: 0,"},
        {{"big app 4294967296 -4294967296 1"},
         "big",
         "app",
         "number style: 2147483647, date style: -2147483648 curr_pos: 1"},
        {{"  user  "}, "user", "", "curr_sym: <>"},
        {{"first a 1", "second b 0"}, "first", "a", "number style: 1,"},
        {{std::string(2500, 'u') + " app"}, std::string(79, 'u'), "", "number style: 0,"},
    };
    start({"-d"});
    for (const auto &c : cases) {
        // The cases share one gateway and therefore one log. Remembering its size keeps an earlier
        // case's line from satisfying this one.
        size_t from = log().size();
        int fd = connect_tcp("127.0.0.1", CV_PORT);
        ASSERT_TRUE(send_all(fd, corvane_message(c.elements)));
        EXPECT_TRUE(wait_closed(fd));
        close(fd);
        std::string text = log().substr(from);
        EXPECT_TRUE(contains(text, "user: <" + c.user + "> application: <" + c.app + ">\n"))
            << text;
        EXPECT_TRUE(contains(text, c.styles)) << text;
    }
}

// Milliseconds since start.
long ms_since(std::chrono::steady_clock::time_point start) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count());
}

// The listener's lines "corvane_mode: %d omra_mode: %d" come in pairs, the
// flags of the previous pass and then those of this one: the choices in order.
std::vector<std::string> mode_choices(const std::string &log) {
    // Collects the lines that begin with the text and passes over the same words in the middle of
    // another line.
    std::vector<std::string> lines;
    for (size_t at = log.find("corvane_mode: "); at != std::string::npos;
         at = log.find("corvane_mode: ", at + 1))
        if (at == 0 || log[at - 1] == '\n')
            lines.push_back(log.substr(at, log.find('\n', at) - at));
    std::vector<std::string> choices;
    // Starts at the second line and takes every other one. Of four lines the second and fourth are
    // kept, the choices of two passes.
    for (size_t i = 1; i < lines.size(); i += 2)
        choices.push_back(lines[i]);
    return choices;
}

TEST_F(GatewayTest, SilentAndHalfSentClientsHoldNoOneElse) {
    start({"-d"});
    // Clients that have logged in are past their login deadline for good:
    // theirs passes before that of the connections below.
    int cv_in = connect_tcp("127.0.0.1", CV_PORT);
    ASSERT_TRUE(send_all(cv_in, corvane_login("alice/alice1 app")));
    std::string reply;
    ASSERT_TRUE(recv_exact(cv_in, 32, reply));
    int om_in = connect_tcp("127.0.0.1", OM_PORT);
    // The opening and the login record go out in one piece, so the gateway has to split them
    // itself. Two answers of 56 bytes come back, and the second one's type byte is at 56 + 48.
    ASSERT_TRUE(send_all(om_in, omra_opening("omuser app") + omra_record('U', "alice/alice1 app")));
    ASSERT_TRUE(recv_exact(om_in, 56 + 56, reply));
    EXPECT_EQ(reply[56 + 48], 'u');
    EXPECT_EQ(reply.substr(56 + 16, 2), std::string("2\0", 2)) << "logged in";
    std::vector<int> idle;
    for (int i = 0; i < 3; i++)
        idle.push_back(connect_tcp("127.0.0.1", CV_PORT)); // send nothing
    idle.push_back(connect_tcp("127.0.0.1", OM_PORT));
    idle.push_back(connect_tcp("127.0.0.1", CV_PORT)); // half a login message
    // 17 of the 31 bytes: the head of 12, the element's tag and the first byte of its length, so
    // the gateway is left waiting inside a field.
    ASSERT_TRUE(send_all(idle.back(), corvane_login("cvuser app").substr(0, 17)));
    idle.push_back(connect_tcp("127.0.0.1", OM_PORT)); // half an opening record
    ASSERT_TRUE(send_all(idle.back(), omra_opening("joe app").substr(0, 30)));
    idle.push_back(connect_tcp("127.0.0.1", OM_PORT)); // the opening, and no "U" after it
    ASSERT_TRUE(send_all(idle.back(), omra_opening("mallory app")));
    int aborted = connect_tcp("127.0.0.1", OM_PORT); // reset before any byte
    // Lingering for 0 seconds makes close send a reset instead of an orderly end, so the gateway
    // meets a connection that has already failed.
    linger lg{1, 0};
    setsockopt(aborted, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(aborted);

    // Every new client is answered at once, on either port.
    for (int round = 0; round < 2; round++) {
        auto t0 = std::chrono::steady_clock::now();
        int cv = connect_tcp("127.0.0.1", CV_PORT);
        ASSERT_TRUE(send_all(cv, corvane_login("alice/alice1 app")));
        std::string reply;
        // The limit of 1000 ms is far below the login deadline the idle clients are waiting out,
        // so a listener that served them one after another would fail here.
        EXPECT_TRUE(recv_exact(cv, 12, reply, 1000)); // the head of the login reply
        EXPECT_EQ(reply, be32(0) + be32(4) + be32(3)) << round;
        EXPECT_LT(ms_since(t0), 1000) << round;
        close(cv);
        t0 = std::chrono::steady_clock::now();
        int om = connect_tcp("127.0.0.1", OM_PORT);
        ASSERT_TRUE(send_all(om, omra_opening("omuser app")));
        std::string rec;
        EXPECT_TRUE(recv_exact(om, 56, rec, 1000)) << round;
        EXPECT_EQ(rec, L_RECORD);
        EXPECT_LT(ms_since(t0), 1000) << round;
        close(om);
    }
    // The silent, the half-sent and the one that never logs in are dropped at
    // their own deadline.
    for (int fd : idle) {
        // The waits run one after the other, but the deadlines all started at about the same time,
        // so they do not add up.
        EXPECT_TRUE(wait_closed(fd, 15000));
        close(fd);
    }
    ASSERT_TRUE(send_all(cv_in, corvane_login("syncron")));
    EXPECT_TRUE(recv_exact(cv_in, 20, reply, 5000)) << "the corvane client is served";
    ASSERT_TRUE(send_all(om_in, omra_record('H', "")));
    EXPECT_TRUE(recv_exact(om_in, 56, reply, 5000)) << "the omra client is served";
    EXPECT_EQ(reply[48], 'h');
    close(cv_in);
    close(om_in);
    // The children are gone and reaped; the listener still accepts.
    EXPECT_TRUE(eventually([] { return gateway_pids().size() == 1; }));
    // The listener logs this when it collects a child, which is the proof that no ended process is
    // left uncollected.
    EXPECT_TRUE(eventually([&] { return contains(log(), "wait returned "); }));
    EXPECT_TRUE(port_open(CV_PORT));
}

// When both ports are ready the omra client goes first and the corvane
// client next, even while more omra clients keep coming.
TEST_F(GatewayTest, BothPortsReadyTakesTheOmraClientFirst) {
    start({"-d"});
    // Waits for the probes' processes to go, so that the one pid left is surely the listener's.
    ASSERT_TRUE(eventually([] { return gateway_pids().size() == 1; }));
    pid_t listener = gateway_pids()[0];
    // With the listener stopped all connections wait in their queues.
    ASSERT_EQ(kill(listener, SIGSTOP), 0);
    // The kernel completes connections and keeps their data while the process is stopped, so these
    // calls do not block.
    int cv = connect_tcp("127.0.0.1", CV_PORT);
    ASSERT_TRUE(send_all(cv, corvane_login("cvuser app")));
    std::vector<int> om;
    for (int i = 0; i < 3; i++) {
        om.push_back(connect_tcp("127.0.0.1", OM_PORT));
        ASSERT_TRUE(send_all(om.back(), omra_opening("omuser app")));
    }
    ASSERT_EQ(kill(listener, SIGCONT), 0);
    for (int fd : om) {
        std::string rec;
        EXPECT_TRUE(recv_exact(fd, 56, rec));
    }
    EXPECT_TRUE(wait_closed(cv));
    close(cv);
    for (int fd : om)
        close(fd);
    std::vector<std::string> choices = mode_choices(log());
    ASSERT_GE(choices.size(), 4u) << log();
    // Earlier choices come from the probes in start(), so only the last four count. With three
    // omra clients and one corvane client waiting the order must be omra, corvane, omra, omra.
    const std::vector<std::string> order(choices.end() - 4, choices.end());
    EXPECT_EQ(order, (std::vector<std::string>{
                         "corvane_mode: 0 omra_mode: 1", "corvane_mode: 1 omra_mode: 0",
                         "corvane_mode: 0 omra_mode: 1", "corvane_mode: 0 omra_mode: 1"}));
}

// A burst of connection requests waits in the kernel's queue while the
// listener is busy (here: stopped); a short queue would drop the requests
// beyond it, which the peers then send again only after a second.
TEST_F(GatewayTest, BurstsOfConnectionsAreQueued) {
    start({});
    ASSERT_TRUE(eventually([] { return gateway_pids().size() == 1; }));
    pid_t listener = gateway_pids()[0];
    for (int port : {CV_PORT, OM_PORT}) {
        SCOPED_TRACE(port);
        ASSERT_EQ(kill(listener, SIGSTOP), 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::vector<pollfd> burst;
        for (int i = 0; i < 100; i++) {
            // Non-blocking, so connect returns at once and the 100 requests are under way
            // together; blocking calls would queue them one by one.
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
            burst.push_back({fd, POLLOUT, 0});
        }
        // Each request is taken into the queue within the second a dropped
        // one would wait for its second try.
        int connected = 0;
        auto t0 = std::chrono::steady_clock::now();
        // The time left is worked out anew on each pass, so repeated polls share one limit of 900
        // ms instead of getting one each.
        for (long left = 900; connected < 100 && left > 0; left = 900 - ms_since(t0)) {
            poll(burst.data(), burst.size(), int(left));
            for (pollfd &p : burst) {
                int e = -1;
                socklen_t len = sizeof e;
                // A socket also becomes writable when its connection fails, so SO_ERROR must be
                // asked as well; e starts at -1 so that a failed query is not taken for success.
                if ((p.revents & POLLOUT) &&
                    getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &e, &len) == 0 && e == 0) {
                    connected++;
                    // Without this a connected socket would be reported by every later poll and be
                    // counted again.
                    p.events = 0; // counted
                }
            }
        }
        EXPECT_EQ(connected, 100) << "connected within 0.9 s while the listener was stopped";
        // The listener has to run again before the next port is tried, because wait and teardown
        // both expect a live process.
        ASSERT_EQ(kill(listener, SIGCONT), 0);
        for (pollfd &p : burst)
            close(p.fd);
    }
}

// The status of each per-client process as the listener reaps it.
TEST_F(GatewayTest, PerClientProcessesEndWithTheirStatus) {
    start({"-d"});
    ASSERT_TRUE(eventually([] { return gateway_pids().size() == 1; }));
    pid_t listener = gateway_pids()[0];
    const struct {
        int sig; // 0: the client closes
        const char *status_word;
    } cases[] = {{0, "0"}, {SIGINT, "100"}, {SIGHUP, "100"}, {SIGTERM, "100"}};
    for (const auto &c : cases) {
        int om = connect_tcp("127.0.0.1", OM_PORT);
        ASSERT_TRUE(send_all(om, omra_opening("omuser app")));
        std::string rec;
        ASSERT_TRUE(recv_exact(om, 56, rec));
        pid_t child = -1;
        // Any gateway process other than the listener is taken for this client's child. That holds
        // because the loop keeps one client at a time and waits below until its process is gone.
        ASSERT_TRUE(eventually([&] {
            for (pid_t pid : gateway_pids())
                if (pid != listener)
                    child = pid;
            return child > 0;
        }));
        if (c.sig == 0)
            shutdown(om, SHUT_WR);
        else
            kill(child, c.sig);
        // The pid in the line ties it to this child, so an earlier case's entry cannot match. A
        // client that closes gives status 0, each of the three signals 100.
        std::string line =
            "wait returned " + std::to_string(child) + " errno: 0 my_wait: " + c.status_word + "\n";
        EXPECT_TRUE(eventually([&] { return contains(log(), line); })) << line;
        EXPECT_TRUE(wait_closed(om));
        close(om);
        EXPECT_TRUE(eventually([] { return gateway_pids().size() == 1; }));
    }
}

// The timer column of /proc/net/tcp for the gateway's side of connections on
// port: "02" while keepalive runs, "00" without.
std::string server_side_timer(int port) {
    char local_port[8];
    // The kernel's table writes ports as four hex digits: 11008 becomes ":2B00".
    snprintf(local_port, sizeof local_port, ":%04X", port);
    std::string table = read_file("/proc/net/tcp");
    size_t at = 0;
    // Moving to the first newline before reading anything also skips the table's heading line.
    while ((at = table.find('\n', at)) != std::string::npos) {
        at++;
        std::istringstream line(table.substr(at, table.find('\n', at) - at));
        std::string sl, local, remote, state, queues, timer;
        line >> sl >> local >> remote >> state >> queues >> timer;
        // "01" is an established connection. The port is compared with the local address, which
        // picks the gateway's end; the client's end has the same port in its remote column.
        if (state == "01" && local.size() > 5 && local.substr(local.size() - 5) == local_port)
            return timer.substr(0, 2);
    }
    // Empty when no such connection is listed yet, which callers use as the sign to ask again.
    return "";
}

TEST_F(GatewayTest, KeepaliveUnlessMinusN) {
    for (bool minus_n : {false, true}) {
        start(minus_n ? std::vector<std::string>{"-n"} : std::vector<std::string>{});
        // The silence matters: with no data waiting to be acknowledged, keepalive is the timer
        // that can show in the table.
        int cv = connect_tcp("127.0.0.1", CV_PORT); // waits silently for its login
        std::string timer;
        // The predicate stores what it read, so the value compared below is the one that ended the
        // wait.
        EXPECT_TRUE(eventually([&] { return !(timer = server_side_timer(CV_PORT)).empty(); }));
        EXPECT_EQ(timer, minus_n ? "00" : "02") << minus_n;
        close(cv);
        TearDown();
        SetUp();
    }
}

TEST_F(GatewayTest, MinusYAbortsOnAFatalError) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(CV_PORT));
    int on = 1; // connections of earlier tests may linger on the port
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(s, 1), 0);
    rlimit no_core{0, 0};
    // The spawned gateway inherits this limit, so the expected abort leaves no core file behind.
    setrlimit(RLIMIT_CORE, &no_core);
    // Started directly because run() would report a death by signal as -1 and hide which signal it
    // was.
    Process p = spawn({GATEWAY, "-y", "-m", install}, {"DBX_SRV=", "DBX_SQLSRV_CHILD="}, work,
                      work + "/cmd");
    int st = wait_exit(p, 10000);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT) << st;
    EXPECT_TRUE(contains(err(), "Port already in use: is another server running?\r\n"
                                "execerror Abort!!!\n"))
        << err();
    close(s);
}

} // namespace
