#pragma once
// The command line of KoviCore. A token starts after a '-' or '/' and is compared as a whole
// word (up to a blank or the end), ignoring case; "--foreground" therefore holds the token
// "foreground". The first pass looks for "UnregServer" or "RegServer" and the first one found
// wins; only without either does "Service" count. Anything else is ignored, as the service
// controller and the object runtime may pass options of their own.
//
// Only the arguments are read, never the program's own path: a folder named "RegServer" above the
// program must not register it.

#include <string>
#include <vector>

namespace KoviService {

enum class CommandAction {
    Run,
    RegServer,
    UnregServer,
    Service,
};

struct CommandLine {
    CommandAction action = CommandAction::Run;
    // Run as a service without a service manager (see Platform::ServiceDispatcherOptions).
    bool foreground = false;
};

CommandLine ParseCommandLine(const std::wstring& arguments);
// The arguments joined by blanks.
CommandLine ParseCommandLine(const std::vector<std::wstring>& arguments);

} // namespace KoviService
