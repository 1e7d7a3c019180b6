// The README's example client against the real veskd: over the UNIX socket
// and over TCP, its output is the one the README shows, and an engine refusal
// ends it with the engine's text and status 1.
#include "daemon.h"
#include "vesk_client.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

using namespace vesktest;

namespace {

struct ExampleRun {
    int status = -1;
    std::string out, err;
};

ExampleRun run_example(const Veskd &server, std::vector<std::string> args) {
    args.insert(args.begin(), EXAMPLE_BIN);
    Process p = spawn(args, {}, server.home(), server.home() + "/example");
    int st = wait_exit(p, 10000);
    return {st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1, read_file(p.out_path),
            read_file(p.err_path)};
}

// The output block that follows the marker line in the README.
std::string readme_output() {
    std::string text = read_file(README);
    const std::string marker = "<!-- the output of vesk_example, checked by its test -->\n";
    size_t at = text.find(marker);
    if (at == std::string::npos)
        return "";
    size_t open = text.find("```\n", at + marker.size());
    size_t close = text.find("```\n", open + 4);
    if (open == std::string::npos || close == std::string::npos)
        return "";
    return text.substr(open + 4, close - open - 4);
}

TEST(Example, PrintsWhatTheReadmeShows) {
    Veskd server{VESKD_BIN};
    ASSERT_TRUE(server.start());
    const std::string rows = "id\tname\tprice\n"
                             "2\tapple\t0.500000\n"
                             "1\tpear\t0.800000\n"
                             "3\tquince\t\n"
                             "3 rows\n";

    ExampleRun local = run_example(server, {"tryout"});
    EXPECT_EQ(local.status, 0) << local.err;
    EXPECT_EQ(local.out, "connected: Localhost via UNIX socket, server 1.0.5\n" + rows);
    EXPECT_EQ(readme_output(), local.out);

    ExampleRun tcp = run_example(server, {"overtcp", "127.0.0.1"});
    EXPECT_EQ(tcp.status, 0) << tcp.err;
    EXPECT_EQ(tcp.out, "connected: 127.0.0.1 via TCP/IP, server 1.0.5\n" + rows);

    // The database is there now: a second run is refused by the engine.
    ExampleRun again = run_example(server, {"tryout"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err.rfind("vesk_example: create database: ", 0), 0u) << again.err;

    EXPECT_EQ(run_example(server, {}).status, 2);
    server.stop();
}

TEST(Example, SaysWhenNoEngineRuns) {
    Process p = spawn({EXAMPLE_BIN, "tryout"}, {}, "/", "/tmp/example-none");
    int st = wait_exit(p, 10000);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_EQ(read_file(p.err_path), "vesk_example: connect: Can't connect to local VESK server\n");
}

} // namespace
