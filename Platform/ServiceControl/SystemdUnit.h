#pragma once
// The systemd unit of an installed service: what the service controller's record of a service
// becomes for the machine's real service manager. Nothing here talks to systemd; the text is
// written to the unit folder and read by systemd at its next reload.
//
//   image path      ExecStart=, the program and its arguments each quoted for systemd
//                   ('\', '"' escaped, '%' as "%%", '$' as "$$", so nothing in a path is expanded)
//   display name    Description=
//   dependencies    Requires= and After= on the unit of each (see ServiceManager.h for the names),
//                   except services of Windows that nothing stands in for here (RPCSS: the
//                   object runtime lives in the process)
//   start type      automatic start gets [Install] WantedBy=multi-user.target (enabling it is
//                   the installer's business); demand start has no [Install] section
//   type, error control: nothing; every service here is Type=notify (the readiness protocol of
//                   StatusSinks.h) with NotifyAccess=main, so that programs it starts cannot
//                   report for it
// When the settings root is moved (KOVI_ROOT), the unit carries it, so that the service started by
// systemd reads the settings it was registered in.

#include <string>
#include <vector>

#include "Platform/Win32/Types.h"

namespace Platform {

constexpr DWORD ServiceAutoStart = 2;

struct ServiceUnitConfig {
    std::wstring displayName;
    DWORD startType = 0;
    // A command line as the service controller takes it: the program, in double quotes when it
    // holds blanks, then its arguments.
    std::wstring imagePath;
    // Unit names.
    std::vector<std::wstring> dependencyUnits;
    // The settings root to pass on; empty: none.
    std::wstring settingsRoot;
};

// A service's name in lower case (systemd's names are case-sensitive, service names are not) with
// ".service"; empty when it cannot be a unit name.
std::wstring UnitNameForService(const std::wstring& serviceName);
// The same for the file name of the program of a command line.
std::wstring UnitNameForProgram(const std::wstring& imagePath);
// False for a service of Windows that nothing stands in for here.
bool HasUnitCounterpart(const std::wstring& serviceName);

// The arguments of a command line: separated by blanks, a double-quoted part may hold blanks.
std::vector<std::wstring> SplitCommandLine(const std::wstring& commandLine);

// Quotes one word for a systemd command line or assignment.
std::string QuoteForSystemd(const std::string& word, bool command);

// The unit text (UTF-8). False when the configuration holds what no unit file can carry: a line
// break or other control character, or a program that is not an absolute path.
bool ServiceUnitText(const ServiceUnitConfig& config, std::string& text);

} // namespace Platform
