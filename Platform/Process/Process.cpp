#include "Platform/Process/Process.h"

#include "Platform/Win32/ErrnoMap.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Strings.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

namespace Platform {
namespace {

// Everything the child needs, made before fork: between fork and exec the child of a
// multi-threaded process may only make async-signal-safe calls (no allocation, no user database).
struct ChildPlan {
    std::string program;
    std::vector<std::string> argumentTexts;
    std::vector<char*> argv;
    std::vector<std::string> environmentTexts;
    std::vector<char*> envp;
    std::string workingFolder;
    bool switchUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    int reportFd = -1;
    int highestFd = 0;
};

std::vector<char*> pointersTo(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

[[noreturn]] void failInChild(int reportFd, int error) noexcept
{
    while (::write(reportFd, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// The child keeps standard input, output and error only, as a process started with handles not
// inherited would; reportFd closes itself at exec.
void closeInheritedDescriptors(const ChildPlan& plan) noexcept
{
    const auto reportFd = static_cast<unsigned>(plan.reportFd);
    bool closed = (reportFd == 3 || ::close_range(3, reportFd - 1, 0) == 0) &&
                  ::close_range(reportFd + 1, UINT_MAX, 0) == 0;
    if (!closed) {
        for (int fd = 3; fd <= plan.highestFd; ++fd) {
            if (fd != plan.reportFd)
                ::close(fd);
        }
    }
}

[[noreturn]] void runChild(const ChildPlan& plan) noexcept
{
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored SIGPIPE would survive exec; the service's choice is not the program's.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &byDefault, nullptr);

    closeInheritedDescriptors(plan);

    if (plan.switchUser) {
        // The child is a new single-threaded process, so the process-wide switch is what we want.
        // Raw system calls: glibc's wrappers would try to reach the parent's other threads.
        if (::syscall(SYS_setgroups, plan.groups.size(), plan.groups.data()) != 0 ||
            ::syscall(SYS_setgid, plan.gid) != 0 || ::syscall(SYS_setuid, plan.uid) != 0)
            failInChild(plan.reportFd, errno);
    }
    // After the switch, so that the folder is entered with the user's rights.
    if (!plan.workingFolder.empty() && ::chdir(plan.workingFolder.c_str()) != 0)
        failInChild(plan.reportFd, errno);
    ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
    failInChild(plan.reportFd, errno);
}

ChildPlan makePlan(const UserIdentity& user, const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& workingFolder)
{
    ChildPlan plan;
    // Resolved here: after the child's chdir a relative path would name another file.
    plan.program = program;
    if (!program.empty() && program.front() != '/') {
        std::error_code ignored;
        const auto absolute = std::filesystem::absolute(program, ignored);
        if (!absolute.empty())
            plan.program = absolute.string();
    }
    plan.argumentTexts.push_back(program);
    plan.argumentTexts.insert(plan.argumentTexts.end(), arguments.begin(), arguments.end());
    plan.argv = pointersTo(plan.argumentTexts);

    const std::string name = WideToUtf8(user.name);
    plan.environmentTexts = {
        "HOME=" + user.home,
        "USER=" + name,
        "LOGNAME=" + name,
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "XDG_RUNTIME_DIR=/run/user/" + std::to_string(user.uid),
        "XDG_DATA_HOME=" + user.home + "/.local/share",
    };
    plan.envp = pointersTo(plan.environmentTexts);

    plan.workingFolder = workingFolder;
    plan.switchUser = user.uid != ::geteuid();
    plan.uid = user.uid;
    plan.gid = user.gid;
    plan.groups = user.groups;
    const long openMax = ::sysconf(_SC_OPEN_MAX);
    plan.highestFd = openMax > 0 && openMax < INT_MAX ? static_cast<int>(openMax) - 1 : 1023;
    return plan;
}

// The child's report of a failure before exec: true with its errno, false when exec succeeded
// (the descriptor closed at exec without a word).
bool readChildFailure(int fd, int& error)
{
    auto* bytes = reinterpret_cast<char*>(&error);
    std::size_t got = 0;
    while (got < sizeof error) {
        const ssize_t n = ::read(fd, bytes + got, sizeof error - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return got == sizeof error;
}

} // namespace

BOOL StartProcessAsUser(const UserIdentity& user, const std::string& program, const std::vector<std::string>& arguments,
                        const std::string& workingFolder, DWORD& exitCode)
{
    if (user.uid != ::geteuid() && !IsPrivileged()) {
        SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        return FALSE;
    }
    ChildPlan plan = makePlan(user, program, arguments, workingFolder);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    plan.reportFd = report[1];
    const pid_t child = ::fork();
    if (child == 0)
        runChild(plan);
    const int forkError = errno;
    ::close(report[1]);
    if (child < 0) {
        ::close(report[0]);
        SetLastErrorFromErrno(forkError);
        return FALSE;
    }

    int childError = 0;
    const bool failed = readChildFailure(report[0], childError);
    ::close(report[0]);

    // Reaped in every case, so that no zombie is left behind.
    int status = 0;
    pid_t waited;
    while ((waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    if (failed) {
        SetLastErrorFromErrno(childError);
        return FALSE;
    }
    if (waited < 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    exitCode = WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status)) : ERROR_PROCESS_ABORTED;
    return TRUE;
}

} // namespace Platform
