// The debug words are read once per process, so each case runs in a child
// process of its own whose standard output is kept.
#include "fake_engine.h"
#include "libvesk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "daemon.h"

namespace {

// Runs client and fake engine together in a forked child and compares the trace text the child
// leaves in a file. The debug words are set before the body runs, because the library reads them
// at its first connection. Standard output and the exit status are all that comes back, so values
// the parent needs, such as socket numbers, are printed by the child.
std::string runInChild(const char *debugWords, const std::function<void()> &body) {
    std::string path = vesktest::make_temp_dir("libvesk-debug") + "/out";
    // Text still buffered at the fork would be copied into the child and end up in its output file
    // too.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        setenv("VANDREL_DEBUG", debugWords, 1);
        body();
        // _exit does not flush stdio, so trace lines still in the buffer would be lost.
        fflush(stdout);
        _exit(0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return vesktest::read_file(path);
}

// Serves n connections until each quits: statements are done, the database
// list has one name and every table one field.
void serve(int n, const std::function<void()> &client) {
    auto script = [](fake::Peer &peer) {
        peer.greet();
        // Ends on the quit request or when the client closes without one.
        for (std::string r = peer.recv(); r != "<eof>" && r != "1:\n"; r = peer.recv()) {
            if (r.starts_with("3:")) {
                peer.send("1:\n");
                continue;
            }
            // Lists are rows of length-prefixed texts closed by "-100:". "3:one" is one text of
            // three bytes; the field row below holds six texts of one byte: t, a, 2, 5, N and N.
            if (r == "4:\n")
                peer.send("3:one\n");
            if (r.starts_with("6:"))
                peer.send("1:t1:a1:21:51:N1:N");
            peer.send("-100:\n");
        }
    };
    // n must equal the number of connections the client makes, as each one uses up a copy of the
    // script.
    fake::Engine engine(std::vector<fake::Engine::Script>(n, script));
    client();
}

TEST(Debug, WordsBannerAndTraceLines) {
    // The empty word between the colons and the unknown vesk_other must be passed over: the banner
    // names only api and query.
    std::string out = runInChild("vesk_api::vesk_query:vesk_other", [] {
        serve(2, [] {
            int first = veskConnect(nullptr);
            veskQuery(first, "delete from t");
            veskClose(first);
            // Read at the first connection only.
            setenv("VANDREL_DEBUG", "vesk_malloc", 1);
            int second = veskConnect(nullptr);
            veskResult *dbs = veskListDBs(second);
            veskFreeResult(dbs);
            // Cut to 1023 characters. The text has no newline, so the next trace line follows it
            // directly.
            veskTrace(VESK_TRACE_API, "%s", std::string(2000, 'a').c_str());
            veskTrace(VESK_TRACE_MALLOC, "not shown\n");
            veskClose(second);
            printf("end %d %d\n", first, second);
        });
    });
    int first = -1, second = -1;
    // The child's last line carries the socket numbers, which the expected trace text is built
    // from.
    size_t end = out.rfind("end ");
    ASSERT_NE(end, std::string::npos) << out;
    ASSERT_EQ(sscanf(out.c_str() + end, "end %d %d", &first, &second), 2);

    const std::string rule(55, '-');
    // The greeting is traced with the newline of its packet, so the closing quote stands on a line
    // of its own.
    auto connectLines = [](int sock) {
        return "[libvesk] Server name = NULL.  Using UNIX sock(/dev/vesk)\n"
               "[libvesk] Connection socket = " +
               std::to_string(sock) +
               "\n"
               "[libvesk] Vesk protocol version - API=4, server=4\n"
               "[libvesk] Server greeting = '1.0.5\n'\n";
    };
    // The banner is expected once, before the first connection, although the words changed before
    // the second.
    std::string expect =
        "\n" + rule + "\nVANDREL_DEBUG found. libvesk started with the following:-\n\n" +
        "Debug level : api\nDebug level : query\n\n" + rule + "\n\n" + connectLines(first) +
        "[libvesk] Query = \"delete from t\"\n" + "[libvesk] Server socket (" +
        std::to_string(first) + ") closed\n" + connectLines(second) + "[libvesk] veskListDBs(" +
        std::to_string(second) + ")\n" + "[libvesk] " + std::string(1023, 'a') +
        "[libvesk] Server socket (" + std::to_string(second) + ") closed\n" + "end " +
        std::to_string(first) + " " + std::to_string(second) + "\n";
    EXPECT_EQ(out, expect);
}

TEST(Debug, AllocationTracesPairUp) {
    std::string out = runInChild("vesk_malloc", [] {
        serve(1, [] {
            int sock = veskConnect(nullptr);
            veskFreeResult(veskListDBs(sock));
            // A field list adds blocks of the kind "Field List Entry", which the database list
            // alone might not show.
            veskFreeResult(veskListFields(sock, "t"));
            veskClose(sock);
        });
    });
    // Every block traced as allocated is traced as released, under its kind.
    std::map<std::string, std::multiset<std::string>> allocated, released;
    const std::regex mallocLine(R"(\[libvesk\] (.*?) - malloc @ ([0-9A-F]+) of [0-9]+\n)");
    // Release lines word the kinds differently from allocation lines; kindOf maps them back so
    // that both maps share their keys.
    const std::regex freeLine(
        R"(\[libvesk\] (Query data row - free|Field List Entry- free|Result Handle - Free) @ ([0-9A-F]+)\n)");
    for (std::sregex_iterator it(out.begin(), out.end(), mallocLine), e; it != e; ++it)
        allocated[(*it)[1]].insert((*it)[2]);
    const std::map<std::string, std::string> kindOf = {
        {"Query data row - free", "Query data row"},
        {"Field List Entry- free", "Field List Entry"},
        {"Result Handle - Free", "Result Handle"}};
    for (std::sregex_iterator it(out.begin(), out.end(), freeLine), e; it != e; ++it)
        released[kindOf.at((*it)[1])].insert((*it)[2]);
    // Without this check, output with no trace lines at all would pass as two equal empty maps.
    EXPECT_EQ(allocated.size(), 3u) << out;
    // Multisets, because malloc may hand out a released address again: an address traced twice as
    // allocated must be traced twice as released.
    EXPECT_EQ(allocated, released) << out;
}

} // namespace
