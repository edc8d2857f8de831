/*
 * Tests thread impersonation by its effects: whether a thread token exists, which identity the
 * thread reports, and who owns the files it creates. The identity belongs to a thread and not to
 * the process, so several tests start threads and compare them with the main one. Switching to
 * another user needs a privileged process; those tests skip themselves or fall back to the
 * process's own user otherwise. Worker threads store results in locals, which the main thread
 * checks after the join.
 */
#include "Platform/Security/Token.h"
#include "Platform/Win32/Errors.h"

#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Closes the token at scope exit.
struct TokenHandle {
    // Owned by this struct, and null until a call fills it. Do not copy the struct: both copies
    // would close the same handle.
    HANDLE handle = nullptr;
    ~TokenHandle()
    {
        if (handle)
            CloseHandle(handle);
    }
};

// Gives uid -1, which is no real user, when the token yields no identity, so that the comparison
// in the test fails.
uid_t tokenUid(HANDLE token)
{
    Platform::Identity identity = Platform::TokenIdentity(token);
    return identity ? identity->uid : static_cast<uid_t>(-1);
}

std::vector<gid_t> threadGroups()
{
    // The first call, with size 0, returns just the number of groups. The second fills the array,
    // and its result sets the final size.
    std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
    groups.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
    return groups;
}

// The owner of a file made by the calling thread.
struct stat createAndStat(const fs::path& file)
{
    // Zeroed, so a file that could not be created is reported with all fields 0.
    struct stat info {};
    // O_EXCL insists on a new file. An existing one would show the owner from an earlier creation
    // and not the caller's present identity.
    const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd >= 0) {
        ::fstat(fd, &info);
        ::close(fd);
    }
    return info;
}

TEST(TokenThread, ThreadTokenExistsOnlyWhileImpersonating)
{
    // A non-null start value shows that the failing call itself clears the output handle.
    HANDLE none = reinterpret_cast<HANDLE>(1);
    for (BOOL openAsSelf : {FALSE, TRUE}) {
        EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_ALL_ACCESS, openAsSelf, &none));
        EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
        EXPECT_EQ(none, nullptr);
    }

    TokenHandle process;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &process.handle));
    EXPECT_EQ(tokenUid(process.handle), ::geteuid());

    // Impersonating the process's own user is allowed with or without privilege.
    ASSERT_TRUE(ImpersonateLoggedOnUser(process.handle));
    TokenHandle thread;
    ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_ALL_ACCESS, FALSE, &thread.handle));
    EXPECT_EQ(tokenUid(thread.handle), ::geteuid());
    EXPECT_TRUE(Platform::IsImpersonating());

    ASSERT_TRUE(RevertToSelf());
    EXPECT_FALSE(Platform::IsImpersonating());
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_ALL_ACCESS, FALSE, &none));
    EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
}

TEST(TokenThread, NewThreadsDoNotInheritImpersonation)
{
    // Root impersonates another user, so that an inherited identity would show.
    TokenHandle token;
    // Without privilege, or without such a user, the process's own token is used. The uid check
    // then cannot tell the two apart, but the flag and the missing thread token still can.
    token.handle = Platform::IsPrivileged() ? Platform::OpenUserTokenByName(L"nobody") : nullptr;
    if (!token.handle) {
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token.handle));
    }
    ASSERT_TRUE(ImpersonateLoggedOnUser(token.handle));

    // Each result starts with a value that the checks below reject, so a thread that did not fill
    // it in is noticed.
    bool impersonating = true;
    uid_t uid = static_cast<uid_t>(-1);
    DWORD threadTokenError = 0;
    // Joined at once, so the locals captured by reference outlive the thread and are complete when
    // they are checked.
    std::thread([&] {
        impersonating = Platform::IsImpersonating();
        uid = Platform::CurrentThreadIdentity()->uid;
        HANDLE none = nullptr;
        if (!OpenThreadToken(GetCurrentThread(), TOKEN_ALL_ACCESS, FALSE, &none))
            threadTokenError = GetLastError();
    }).join();
    EXPECT_TRUE(RevertToSelf());

    EXPECT_FALSE(impersonating);
    // This thread has reverted by now, so geteuid gives the process's own user again.
    EXPECT_EQ(uid, ::geteuid());
    EXPECT_EQ(threadTokenError, ERROR_NO_TOKEN);
}

TEST(TokenImpersonation, UnprivilegedProcessCannotImpersonateAnotherUser)
{
    if (Platform::IsPrivileged())
        GTEST_SKIP() << "needs an unprivileged process";
    TokenHandle root;
    // Opening a token for uid 0 must work even without privilege; what is refused is impersonating
    // with it.
    root.handle = Platform::OpenUserToken(0);
    ASSERT_NE(root.handle, nullptr);

    EXPECT_FALSE(ImpersonateLoggedOnUser(root.handle));
    EXPECT_EQ(GetLastError(), ERROR_BAD_IMPERSONATION_LEVEL);
    EXPECT_FALSE(Platform::IsImpersonating());
    // A refused attempt must leave the thread's identity as it was.
    EXPECT_EQ(Platform::CurrentThreadIdentity()->uid, ::geteuid());
}

TEST(TokenImpersonation, FileAccessFollowsEachThreadsIdentity)
{
    if (!Platform::IsPrivileged())
        GTEST_SKIP() << "needs root";
    Platform::Identity nobody = Platform::LookupUserByName(L"nobody");
    ASSERT_TRUE(nobody);
    ASSERT_NE(nobody->uid, 0u);

    std::string pattern = (fs::temp_directory_path() / "kovi-token-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // mkdtemp makes the folder accessible to its owner alone. The chmod that follows opens it, as
    // the impersonated user could not create files in it otherwise.
    const fs::path folder = pattern;
    ::chmod(folder.c_str(), 0777);
    const std::vector<gid_t> groupsBefore = threadGroups();

    struct stat asUser {}, afterRevert {}, otherThread {};
    bool impersonated = false;
    bool reverted = false;
    std::vector<gid_t> groupsAfterRevert;
    // Used twice by the same two threads: first to say that impersonation is on, then to say that
    // the main thread has made its file.
    std::barrier meet(2);
    std::thread worker([&] {
        TokenHandle token;
        token.handle = Platform::OpenUserToken(nobody->uid);
        // The result is only recorded here. The worker must go on to both meeting points even
        // after a failure, or the main thread would wait forever.
        impersonated = token.handle && ImpersonateLoggedOnUser(token.handle);
        meet.arrive_and_wait(); // the main thread creates its file while this one impersonates
        asUser = createAndStat(folder / "as-user");
        meet.arrive_and_wait();
        reverted = RevertToSelf();
        afterRevert = createAndStat(folder / "after-revert");
        groupsAfterRevert = threadGroups();
    });
    meet.arrive_and_wait();
    // The worker cannot revert before the second meeting, so this file is made while the other
    // thread is impersonating.
    otherThread = createAndStat(folder / "other-thread");
    meet.arrive_and_wait();
    worker.join();
    // Done before the assertions, so that the folder goes away even when one of them ends the
    // test.
    fs::remove_all(folder);

    ASSERT_TRUE(impersonated);
    ASSERT_TRUE(reverted);
    EXPECT_EQ(asUser.st_uid, nobody->uid);
    EXPECT_EQ(asUser.st_gid, nobody->gid);
    EXPECT_EQ(otherThread.st_uid, 0u);
    EXPECT_EQ(afterRevert.st_uid, 0u);
    EXPECT_EQ(afterRevert.st_gid, ::getegid());
    // The process's own groups come back, not the ones the impersonation put in place.
    EXPECT_EQ(groupsAfterRevert, groupsBefore);
    EXPECT_EQ(threadGroups(), groupsBefore);
}

// Switches to the credentials a thread already has are skipped: the files a thread creates still
// follow every change, in any order of switches.
TEST(TokenImpersonation, RepeatedSwitchesKeepEachIdentity)
{
    if (!Platform::IsPrivileged())
        GTEST_SKIP() << "needs root";
    Platform::Identity nobody = Platform::LookupUserByName(L"nobody");
    ASSERT_TRUE(nobody);
    std::string pattern = (fs::temp_directory_path() / "kovi-token-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path folder = pattern;
    ::chmod(folder.c_str(), 0777);

    const uid_t user = nobody->uid;
    // Read before any switch, as the owner to expect after each revert.
    const uid_t self = ::geteuid();
    // true: impersonate nobody; false: revert. Then the owner of a file the thread creates.
    const std::vector<std::pair<bool, uid_t>> steps{{true, user},  {false, self}, {true, user}, {true, user},
                                                    {false, self}, {false, self}, {true, user}};
    std::vector<uid_t> owners;
    uid_t inherited = 0;
    std::thread([&] {
        TokenHandle token;
        token.handle = Platform::OpenUserToken(user);
        int n = 0;
        for (const auto& [impersonate, expected] : steps) {
            EXPECT_TRUE(impersonate ? ImpersonateLoggedOnUser(token.handle) : RevertToSelf());
            // Each step gets a new name, step1 to step7, because createAndStat accepts no existing
            // file.
            owners.push_back(createAndStat(folder / ("step" + std::to_string(++n))).st_uid);
        }
        // A thread started now takes over the credentials, not the impersonation: its first
        // revert must still switch.
        std::thread([&] {
            // The last step left the parent thread impersonating, so this thread starts with that
            // user's credentials while not counting as impersonating. If the revert were skipped
            // for that reason, the file would belong to the wrong user.
            RevertToSelf();
            inherited = createAndStat(folder / "started").st_uid;
        }).join();
        RevertToSelf();
    }).join();
    fs::remove_all(folder);

    // Whole lists are compared, so a failure shows at which step the owner went wrong.
    std::vector<uid_t> expected;
    for (const auto& step : steps)
        expected.push_back(step.second);
    EXPECT_EQ(owners, expected);
    EXPECT_EQ(inherited, self);
}

} // namespace
