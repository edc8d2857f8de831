#pragma once
// Hidden windows, posted messages and message loops. Every thread has its own message queue,
// made the first time the thread needs one. A "window" is a window procedure registered in the
// queue of the thread that created it: messages posted to it from any thread wait in that queue
// and run, in the order they were posted, only when the owning thread pumps its messages.
//
// A window handle is an id, never an address: every call looks the id up among the live windows,
// so a stale or forged handle names nothing instead of reaching freed memory. Ids are not reused.
// Windows of a thread are destroyed when the thread ends, as on Windows.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Types.h"

// Opaque: a handle carries a window id and has nothing behind it to dereference.
struct HWND__;
using HWND = HWND__*;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_USER = 0x0400;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

struct MSG {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    // GetTickCount when the message was posted.
    DWORD time = 0;
};

using WindowProcedure = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

// Registers the procedure as a hidden window of the calling thread. Null with the last error set
// when it cannot be made (ERROR_INVALID_PARAMETER for an empty procedure).
HWND CreateMessageWindow(WindowProcedure procedure);

// Only the owning thread may destroy a window (others get ERROR_ACCESS_DENIED). Messages still
// queued for it are never dispatched. ERROR_INVALID_WINDOW_HANDLE for a window that is gone.
BOOL DestroyWindow(HWND window);

BOOL IsWindow(HWND window);

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// From any thread: queues the message for the window's owning thread. FALSE with
// ERROR_INVALID_WINDOW_HANDLE when the window does not exist, ERROR_NOT_ENOUGH_QUOTA when the
// owning thread's queue is full.
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// From any thread: queues a message without a window for the thread with that id
// (GetCurrentThreadId), which must have a message queue already (any call of this header on that
// thread makes one, as PeekMessageW does on Windows). A WM_QUIT posted this way is that thread's
// quit request, as if the thread had called PostQuitMessage: taken after the messages already
// posted, and kept pending by the helpers that pump for a while. FALSE with
// ERROR_INVALID_THREAD_ID for a thread without a queue (or one that has ended),
// ERROR_NOT_ENOUGH_QUOTA when its queue is full.
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);

// Asks the calling thread's loop to end: GetMessageW returns WM_QUIT (wParam = exitCode) once the
// messages already posted have been taken.
void PostQuitMessage(int exitCode);

// Waits for the calling thread's next message. TRUE for a message, FALSE for WM_QUIT, -1 with
// ERROR_INVALID_PARAMETER for a window or range filter, which no caller here needs.
// An interruption point of boost::thread.
BOOL GetMessageW(MSG* message, HWND filter, UINT filterMin, UINT filterMax);

// GetMessageW without waiting: FALSE when nothing is queued. PM_REMOVE takes the message.
BOOL PeekMessageW(MSG* message, HWND filter, UINT filterMin, UINT filterMax, UINT removeFlags);

BOOL TranslateMessage(const MSG* message);

// Calls the procedure of the message's window and returns its result. A window that is gone,
// or that belongs to another thread, is skipped (0).
LRESULT DispatchMessageW(const MSG* message);

namespace Platform {

// Posted messages one queue holds at most, as Windows limits them.
constexpr std::size_t PostedMessageLimit = 10000;

// Takes and dispatches the messages queued on the calling thread at the moment of the call
// (messages they post wait for the next call) and returns how many were taken, those for
// destroyed windows included. A pending quit request stays pending.
std::size_t ProcessPendingMessages();

// Dispatches the calling thread's messages as they arrive until the time has run out (true),
// or until a quit request is pending (false; the request stays for the thread's loop). The time
// is measured on a steady clock, so a fake tick clock installed by a test cannot stall it.
bool PumpMessagesFor(DWORD milliseconds);

// Dispatches the calling thread's messages as they arrive until done() is true (true) or the
// time has run out (false). done() is asked before the first wait and after every message and
// wake-up; whoever makes it true then posts a message to one of the thread's windows, so the
// wait sees it at once. A pending quit request neither ends the wait nor is taken: it stays for
// the thread's loop (a call waiting for its reply must get it even while the loop is ending).
bool PumpMessagesUntil(const std::function<bool()>& done, DWORD milliseconds);

// Dispatches the calling thread's messages until WM_QUIT.
void RunMessageLoop();

} // namespace Platform
