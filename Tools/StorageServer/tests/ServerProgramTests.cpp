// The program: prints its URLs and admin token, serves in the foreground, stops cleanly on
// SIGINT and SIGTERM.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "Tools/StorageServer/tests/TestServer.h"

namespace StorageServer {
namespace {

using namespace Testing;
using namespace std::chrono_literals;

// Starts the storage server executable as a child process and checks it from outside, through its
// printed lines, its HTTP replies and its exit code. One object owns one child and the read end of
// a pipe fed by the child's standard output. A test constructs it, calls readUntilReady to collect
// the printed keys and values, uses the URLs and token found there, then calls stopWith for the
// exit code. The destructor kills and reaps a child that stopWith did not collect.
class Program {
public:
    explicit Program(std::vector<std::string> arguments)
    {
        int out[2];
        if (::pipe(out) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, 2);
            ::close(out[0]);
            ::close(out[1]);
            // The pointers in argv refer to the characters of program and arguments, which must
            // stay alive and unchanged until execv. The closing nullptr is how execv finds the end
            // of the list.
            std::vector<char*> argv;
            std::string program = STORAGE_SERVER_PROGRAM;
            argv.push_back(program.data());
            for (auto& argument : arguments) {
                argv.push_back(argument.data());
            }
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent's copy of the write end is closed by now. Otherwise read would not report end
        // of file after the child exits, and readUntilReady would wait out its whole deadline.
        output_ = out[0];
    }
    ~Program()
    {
        // A pid of -1 would make kill signal every process it may reach, and a pid that was
        // already reaped may belong to another process, so both are ruled out first.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) {
            ::close(output_);
        }
    }

    // The "key value" lines printed up to "ready" (bounded wait).
    std::map<std::string, std::string> readUntilReady()
    {
        std::map<std::string, std::string> lines;
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{output_, POLLIN, 0};
            // Polling in slices of 200 ms lets the loop look at the deadline even when the child
            // prints nothing.
            if (::poll(&p, 1, 200) <= 0) {
                continue;
            }
            char buffer[1024];
            ssize_t n = ::read(output_, buffer, sizeof buffer);
            // Zero means the child has closed its output, usually by exiting. What arrived so far
            // is still parsed below.
            if (n <= 0) {
                break;
            }
            text.append(buffer, std::size_t(n));
            // The whole text is searched, not just the new bytes, because one read may end in the
            // middle of a line.
            if (text.find("ready\n") != std::string::npos) {
                break;
            }
        }
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            start = end == std::string::npos ? text.size() : end + 1;
            auto space = line.find(' ');
            lines[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
        }
        return lines;
    }

    // Exit code after the signal; -1 when it did not end in time or ended by a signal.
    int stopWith(int signal)
    {
        ::kill(pid_, signal);
        // 100 rounds of 50 ms give the child about five seconds. WNOHANG makes waitpid return 0
        // while it still runs.
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    bool exited_ = false;
};

std::uint16_t portOf(const std::string& url)
{
    auto colon = url.rfind(':');
    return std::uint16_t(std::stoi(url.substr(colon + 1)));
}

TEST(ServerProgram, PrintsItsUrlsAndStopsOnSignals)
{
    for (int signal : {SIGTERM, SIGINT}) {
        TempFolder folder;
        {
            // The inner block closes the stream, so the accounts are on disk before the program
            // starts and reads them.
            std::ofstream accounts(folder.path() / "accounts.conf");
            accounts << "[account]\nname = demo@example.test\npassword = demo\n";
        }
        Program program({"--data", (folder.path() / "data").string(), "--accounts",
            (folder.path() / "accounts.conf").string(), "--make-certificates", (folder.path() / "tls").string()});
        auto lines = program.readUntilReady();
        ASSERT_TRUE(lines.count("ready")) << "program did not start";
        ASSERT_TRUE(lines.count("admin-token"));
        // rfind with position 0 can match only at the very start, so a result of 0 means the URL
        // begins with this prefix.
        ASSERT_EQ(lines["url"].rfind("http://127.0.0.1:", 0), 0u);
        ASSERT_EQ(lines["admin-url"].rfind("http://127.0.0.1:", 0), 0u);
        EXPECT_TRUE(std::filesystem::exists(lines["ca-certificate"]));

        auto ping = rawExchange(portOf(lines["admin-url"].substr(0, lines["admin-url"].size() - 1)),
            "GET /ping HTTP/1.1\r\nX-Admin-Token: " + lines["admin-token"] + "\r\n\r\n");
        EXPECT_EQ(ping.status, 200);
        auto probe = rawExchange(portOf(lines["url"].substr(0, lines["url"].size() - 1)),
            "XNONE / HTTP/1.1\r\nAuthorization: " + basicAuth("demo@example.test", "demo") + "\r\n\r\n");
        // The credentials come from the accounts file written above, so the 501 is about the
        // method and not about the login.
        EXPECT_EQ(probe.status, 501);
        EXPECT_EQ(program.stopWith(signal), 0);
        EXPECT_TRUE(std::filesystem::exists(folder.path() / "data" / "accounts.conf"));
    }
}

TEST(ServerProgram, RefusesBadArguments)
{
    TempFolder folder;
    // In order: no arguments, an option without its value, a port above 65535, an address that is
    // not loopback, and an unknown option.
    for (std::vector<std::string> arguments : std::vector<std::vector<std::string>>{
             {}, {"--data"}, {"--data", folder.path().string(), "--port", "99999"},
             {"--data", folder.path().string(), "--address", "0.0.0.0"}, {"--frobnicate"}}) {
        Program program(arguments);
        auto lines = program.readUntilReady();
        EXPECT_FALSE(lines.count("ready"));
        // A child that has exited but was not yet reaped still accepts the signal without effect,
        // so the code returned here is the one it chose itself.
        EXPECT_NE(program.stopWith(SIGTERM), 0);
    }
}

} // namespace
} // namespace StorageServer
