/*
 * Turns a result code into display text by scanning a fixed table, with a formatted hexadecimal
 * text for codes the table lacks. It keeps no changing state, so threads may call it concurrently.
 */
#include "Platform/Com/ComErrors.h"

#include <cwchar>

namespace Platform::Com {

std::wstring ComErrorMessage(HRESULT result)
{
    struct Entry {
        HRESULT code;
        const wchar_t* text;
    };
    // The lookup compares whole HRESULT values, so a Win32 error has to be listed in its wrapped
    // form: ERROR_FILE_NOT_FOUND, which is 2, matches as 0x80070002 and not as 2. A new result
    // code needs an entry here, or clients show the numeric fallback for it.
    static const Entry texts[] = {
        {S_OK, L"The operation completed successfully."},
        {S_FALSE, L"The operation completed successfully, with a negative answer."},
        {E_NOTIMPL, L"Not implemented"},
        {E_NOINTERFACE, L"No such interface supported"},
        {E_POINTER, L"Invalid pointer"},
        {E_ABORT, L"Operation aborted"},
        {E_FAIL, L"Unspecified error"},
        {E_UNEXPECTED, L"Catastrophic failure"},
        {E_ACCESSDENIED, L"Access is denied."},
        {E_HANDLE, L"The handle is invalid."},
        {E_OUTOFMEMORY, L"Ran out of memory"},
        {E_INVALIDARG, L"The parameter is incorrect."},
        {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), L"The system cannot find the file specified."},
        {CLASS_E_NOAGGREGATION, L"Class does not support aggregation (or class object is remote)"},
        {CLASS_E_CLASSNOTAVAILABLE, L"ClassFactory cannot supply requested class"},
        {REGDB_E_CLASSNOTREG, L"Class not registered"},
        {CO_E_NOTINITIALIZED, L"CoInitialize has not been called."},
        {CONNECT_E_NOCONNECTION, L"There is no connection for this connection ID"},
        {CONNECT_E_ADVISELIMIT, L"This implementation's limit for advisory connections has been reached"},
        {CONNECT_E_CANNOTCONNECT, L"Connection attempt failed"},
        {RPC_E_SERVERFAULT, L"The server threw an exception."},
        {RPC_E_CHANGED_MODE, L"Cannot change thread mode after it is set."},
        {RPC_E_DISCONNECTED, L"The object invoked has disconnected from its clients."},
        {RPC_E_INVALID_DATA, L"An invalid data structure was passed"},
        {RPC_E_CALL_COMPLETE, L"Call context cannot be accessed after call completed."},
        {RPC_E_TIMEOUT, L"This operation returned because the timeout period expired."},
        {RPC_E_SERVER_UNAVAILABLE, L"The RPC server is unavailable."},
        {DISP_E_UNKNOWNINTERFACE, L"Unknown interface."},
        {DISP_E_MEMBERNOTFOUND, L"Member not found."},
        {DISP_E_PARAMNOTFOUND, L"Parameter not found."},
        {DISP_E_TYPEMISMATCH, L"Type mismatch."},
        {DISP_E_UNKNOWNNAME, L"Unknown name."},
        {DISP_E_BADVARTYPE, L"Bad variable type."},
        {DISP_E_OVERFLOW, L"Out of present range."},
        {DISP_E_BADINDEX, L"Invalid index."},
        {DISP_E_BADPARAMCOUNT, L"Invalid number of parameters."},
    };
    for (const Entry& entry : texts)
        if (entry.code == result)
            return entry.text;
    wchar_t text[32];
    // The cast gives %X the unsigned argument it expects, as HRESULT is signed. For 0x80040203,
    // which is not in the table, the text is "Unknown error 0x80040203": 24 characters, so 32
    // leave room for the terminator.
    std::swprintf(text, 32, L"Unknown error 0x%08X", static_cast<unsigned>(result));
    return text;
}

} // namespace Platform::Com
