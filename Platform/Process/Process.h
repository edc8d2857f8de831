#pragma once
// Starting a program as a user and waiting for it to end: the stand-in for CreateProcessAsUserW
// with WaitForSingleObject and GetExitCodeProcess. The program gets its arguments as a vector and
// is executed directly, never through a shell or a command line that something would parse, so no
// text in an argument (quotes, blanks, ';', '$') can change what runs.

#include <string>
#include <vector>

#include "Platform/Security/Token.h"
#include "Platform/Win32/Types.h"

namespace Platform {

// Runs program (a path; a relative one is taken from the caller's current folder) with arguments
// as argv[1..], as user, in workingFolder (empty: the caller's current folder), and waits without
// limit for it to end. The program sees only HOME, USER, LOGNAME, PATH, XDG_RUNTIME_DIR and
// XDG_DATA_HOME, made for user. No descriptor of the caller but standard input, output and error
// reaches it.
// TRUE with exitCode = the program's exit status, or ERROR_PROCESS_ABORTED when a signal ended
// it. FALSE with GetLastError when it could not be started: ERROR_FILE_NOT_FOUND for a missing
// program or working folder, ERROR_ACCESS_DENIED for one the user may not use, and
// ERROR_PRIVILEGE_NOT_HELD for another user than the process's in an unprivileged process.
BOOL StartProcessAsUser(const UserIdentity& user, const std::string& program, const std::vector<std::string>& arguments,
                        const std::string& workingFolder, DWORD& exitCode);

} // namespace Platform
