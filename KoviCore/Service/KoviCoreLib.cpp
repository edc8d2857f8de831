/*
 * Defines the identities of the core library's COM classes and interfaces, a table that ties them
 * together, and readable texts for its error codes. Client and service name the same classes and
 * interfaces through these constants. The interface definitions at the end are generated from the
 * member lists, so a member is described in one place.
 */
#include "KoviCore/Service/KoviCoreLib.h"

// These values are the contract between client and service: both sides must be built with the same
// ones, or activation and interface queries no longer find their target.
const GUID LIBID_KoviCoreLib = {0x4B055700, 0x8D5B, 0x4F38, {0xAE, 0x7E, 0xE5, 0x91, 0xDA, 0x0E, 0xE3, 0x02}};

const CLSID CLSID_KoviSession = {0x0D7F0A0F, 0x4093, 0x4397, {0xA6, 0x3E, 0x13, 0x43, 0xA1, 0x64, 0x61, 0x36}};
const CLSID CLSID_KoviFile = {0x209C6F89, 0xC025, 0x4CD6, {0x8E, 0xA9, 0x1C, 0x25, 0x04, 0x12, 0x04, 0x51}};
const CLSID CLSID_KoviConnection = {0xD5A90670, 0xEFD3, 0x41D9, {0xA9, 0xB2, 0xD5, 0xB3, 0x16, 0x2A, 0x14, 0x0B}};
const CLSID CLSID_KoviSymbolicLink = {0xB9620556, 0x5897, 0x498C, {0x8D, 0xBA, 0xDB, 0xFA, 0x07, 0x27, 0x02, 0x29}};

const IID IID_IKoviSession = {0x4DB8D5E8, 0x4D1C, 0x4F21, {0x8C, 0xF7, 0xC0, 0x29, 0x92, 0x24, 0x94, 0xC7}};
const IID IID_IKoviSessionEvents = {0x78D33B76, 0x5677, 0x48C1, {0x84, 0x46, 0xFB, 0x41, 0x41, 0xD4, 0xEE, 0x17}};
const IID IID_IKoviFile = {0x28B67F8E, 0x3429, 0x4421, {0x8C, 0x40, 0x32, 0x0C, 0x70, 0xE5, 0xAD, 0x53}};
const IID IID_IKoviConnection = {0x511E177D, 0x5507, 0x4994, {0x92, 0xF3, 0x22, 0x14, 0x54, 0x3E, 0x60, 0xD0}};
const IID IID_IKoviSymbolicLink = {0x006B746C, 0x3ACA, 0x4054, {0xB1, 0x71, 0xD7, 0x64, 0xBD, 0xFD, 0x8D, 0x0C}};

// One row per creatable class: name, class id, main interface, event interface and description.
// The reference stays valid until the program ends.
const std::vector<KoviCoClass>& KoviCoreLibClasses()
{
    // Built on the first call, which C++ makes thread-safe for a local static. The rows point to
    // the constants above, and the event interface is null for all classes but KoviSession, so
    // check it before following it.
    static const std::vector<KoviCoClass> classes = {
        {L"KoviSession", &CLSID_KoviSession, &IID_IKoviSession, &IID_IKoviSessionEvents, L"KoviSession Class"},
        {L"KoviFile", &CLSID_KoviFile, &IID_IKoviFile, nullptr, L"KoviFile Class"},
        {L"KoviConnection", &CLSID_KoviConnection, &IID_IKoviConnection, nullptr, L"KoviConnection Class"},
        {L"KoviSymbolicLink", &CLSID_KoviSymbolicLink, &IID_IKoviSymbolicLink, nullptr, L"KoviSymbolicLink Class"},
    };
    return classes;
}

// Gives the text for a result code. Codes without a case fall through to the general COM text, so
// a new KOVI_E_* code needs a case here to get wording of its own.
std::wstring KoviCoreLibErrorMessage(HRESULT result)
{
    switch (result) {
    case KOVI_E_LOGIN_INVALID:
        return L"user name or password rejected by the storage service";
    case KOVI_E_ACCOUNT_LOCKED:
        return L"account locked";
    case KOVI_E_SERVICE_UNAVAILABLE:
        return L"storage service unavailable";
    case KOVI_E_UPDATE_SOFTWARE:
        return L"the client software must be updated";
    case KOVI_E_PERMISSION_DENIED:
        return L"permission denied by the storage service";
    // The text names several causes because different exception types are mapped to this one code.
    case KOVI_E_NO_CONNECTION:
        return L"no connection (proxy, storage or web service)";
    case KOVI_E_TIMEOUT:
        return L"web service timed out";
    case KOVI_E_NO_USERNAME:
        return L"no user name set";
    case KOVI_E_NO_PASSWORD:
        return L"no password set";
    case KOVI_E_DRIVE_ERROR:
        return L"drive letter mapping failed";
    case KOVI_E_PAYMENT_REQUIRED:
        return L"storage access refused until payment";
    case KOVI_E_NO_SESSION:
        return L"the calling user has no core session (not logged in)";
    case KOVI_E_SYMLINK_LOCALEXIST:
        return L"a folder link already exists for the local folder";
    case KOVI_E_SYMLINK_REMOTEEXIST:
        return L"a folder link already exists for the remote folder";
    case KOVI_E_SYMLINK_NOTEXIST:
        return L"the folder link does not exist";
    case KOVI_E_SYMLINK_BADPATH:
        return L"the folder link's paths are not valid";
    case KOVI_E_SYMLINK_FAILED:
        return L"creating the folder link failed";
    case KOVI_E_FILE_NOTEXISTS:
        return L"no synchronised file object for the request";
    default:
        return Platform::Com::ComErrorMessage(result);
    }
}

// Each member list is a macro that takes another macro and applies it to every member. The same
// list can thus serve several expansions, and a change to it reaches all of them, including the
// test's default implementations for IKoviSession.
COM_DEFINE_INTERFACE(IKoviSession, KOVI_IKOVISESSION_MEMBERS)
COM_DEFINE_INTERFACE(IKoviSessionEvents, KOVI_IKOVISESSIONEVENTS_MEMBERS)
COM_DEFINE_INTERFACE(IKoviFile, KOVI_IKOVIFILE_MEMBERS)
COM_DEFINE_INTERFACE(IKoviConnection, KOVI_IKOVICONNECTION_MEMBERS)
COM_DEFINE_INTERFACE(IKoviSymbolicLink, KOVI_IKOVISYMBOLICLINK_MEMBERS)
