#pragma once
// The service controller's database: installing, changing and removing a service.
//
// A service's record lives where Windows keeps it, in the machine's settings hive under
// SYSTEM\CurrentControlSet\Services\<name> (Type, Start, ErrorControl, ImagePath, DisplayName,
// DependOnService, and UnitFile, the unit written for it). Every change of a record writes the
// service's systemd unit again (SystemdUnit.h) into the unit folder; deleting the service removes
// both. systemd reads the folder only at its next reload: a package's scripts reload it, and stop
// a running service with systemctl before unregistering it, since nothing here talks to systemd.
//
// Unit names: a new service's unit is named after its program in lower case (KoviCore gives
// kovicore.service); a dependency's unit is the one recorded for it when it is installed here,
// else its service name in lower case ("KOVIMRX" and "kovimrx" name one service).
//
// The unit folder: $KOVI_SYSTEMD_UNIT_DIR when set; else $KOVI_ROOT/etc/systemd/system when the
// settings root is moved; else /etc/systemd/system for a privileged process; else
// ${XDG_CONFIG_HOME:-~/.config}/kovi/systemd, which no systemd reads (an unprivileged process
// cannot install a system service, and its registration must not touch the user's own units).
//
// ControlService reaches a service's handler only when that service runs in the calling process
// (Platform::DeliverServiceControl); any other service counts as not running.
//
// Rights: a handle grants what was asked for; an operation it was not opened for fails with
// ERROR_ACCESS_DENIED. Opening the manager for changes needs a unit folder that can be written.

#include <string>

#include "Platform/ServiceControl/ServiceControl.h"
#include "Platform/Win32/Types.h"

struct ServiceManagerObject;
using SC_HANDLE = ServiceManagerObject*;

constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;

constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_DELETE = 0x00010000; // DELETE
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;
constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;

// machine must be null (this machine) and database null. Null with ERROR_ACCESS_DENIED when
// changes are asked for and the unit folder cannot be made or written.
SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access);

// Records the service and writes its unit. dependencies: a list of names, each ended by a null,
// the list by one more (null: none). Null with ERROR_SERVICE_EXISTS for a recorded name,
// ERROR_INVALID_NAME for a name or program that cannot name a unit, ERROR_INVALID_PARAMETER for
// what cannot go into a unit (SystemdUnit.h), or the error of the hive or of the unit's write.
// The account and password parameters must be null: services run as root here.
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD access, DWORD serviceType,
                         DWORD startType, DWORD errorControl, LPCWSTR binaryPathName, LPCWSTR loadOrderGroup,
                         DWORD* tagId, LPCWSTR dependencies, LPCWSTR serviceStartName, LPCWSTR password);

// Null with ERROR_SERVICE_DOES_NOT_EXIST when no record of that name is kept.
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD access);

// Changes what is given (SERVICE_NO_CHANGE and null leave a field as it is; an empty dependency
// list removes every dependency) and writes the unit again.
BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          LPCWSTR binaryPathName, LPCWSTR loadOrderGroup, DWORD* tagId, LPCWSTR dependencies,
                          LPCWSTR serviceStartName, LPCWSTR password, LPCWSTR displayName);

// SERVICE_CONTROL_STOP and the like for a service that runs in this process; FALSE with
// ERROR_SERVICE_NOT_ACTIVE (status: stopped) for any other.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);

// Removes the record and the unit at once; later calls on the handle fail with
// ERROR_SERVICE_MARKED_FOR_DELETE.
BOOL DeleteService(SC_HANDLE service);

BOOL CloseServiceHandle(SC_HANDLE handle);

namespace Platform {

constexpr const char* ServiceUnitFolderVariable = "KOVI_SYSTEMD_UNIT_DIR";

// The folder the units are written to (see above); empty when none can be found.
std::wstring ServiceUnitFolder();

// The key of the services' records under HKEY_LOCAL_MACHINE.
constexpr const wchar_t* ServicesKeyPath = L"SYSTEM\\CurrentControlSet\\Services";

} // namespace Platform
