#pragma once
// The trace of one handler operation on the debugger output: its name and " Begin" on entry, its
// name and " End" when the scope ends, also by an exception.

#include <string>

#include "Platform/Debug/DebugOutput.h"

class MrxTrace {
public:
    explicit MrxTrace(const char* name) : name_(name) { OutputDebugStringA((name_ + " Begin\n").c_str()); }
    ~MrxTrace() { OutputDebugStringA((name_ + " End\n").c_str()); }
    MrxTrace(const MrxTrace&) = delete;
    MrxTrace& operator=(const MrxTrace&) = delete;

private:
    std::string name_;
};
