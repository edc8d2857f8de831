#pragma once
// The boundary guards that keep failures inside thread bodies, queued callbacks, watcher
// handlers and destructors. Three nest, from the inside out:
//   conversion  - any failure becomes a plain KoviException stamped with the guard's site;
//   logging     - a KoviException is logged at the error level and execution goes on;
//   swallowing  - whatever is left is dropped silently.
// Only boost::thread_interrupted passes all three, so that a thread being stopped still stops.

#include <boost/system/system_error.hpp>
#include <boost/thread/exceptions.hpp>

#include <exception>
#include <utility>

#include "KoviUtility/KoviException.h"
#include "KoviUtility/Logger.h"

namespace KoviUtils {

constexpr const wchar_t* UnexpectedErrorMessage = L"Unexpected and unknown error, it is possible a logical error";

// Runs the work and rethrows any failure but thread interruption as a plain KoviException
// stamped with `at`. Returns the work's result.
template <class Work>
decltype(auto) convertExceptions(const CodeLocation& at, Work&& work)
{
    try {
        return std::forward<Work>(work)();
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (const KoviException& e) {
        // Slicing is intended: a family's type and fields stay behind, message, code and thread go on.
        throw withLocation(KoviException(e), at);
    } catch (const boost::system::system_error& e) {
        throw withLocation(KoviException::fromSystemError(e), at);
    } catch (const std::exception& e) {
        throw withLocation(KoviException::fromStdException(e), at);
    } catch (...) {
        throw MakeException(at, 0, UnexpectedErrorMessage);
    }
}

// Runs the work; a failure other than thread interruption is logged through the process's debug
// logger with the guard's site and dropped.
template <class Work>
void logExceptions(const CodeLocation& at, Work&& work)
{
    try {
        std::forward<Work>(work)();
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (const KoviException& e) {
        e.log(LogSite(&DebugLogger::instance(), at));
    } catch (...) {
        MakeException(at, 0, UnexpectedErrorMessage).log(LogSite(&DebugLogger::instance(), at));
    }
}

// Runs the work; anything but thread interruption is dropped silently.
template <class Work>
void swallowExceptions(Work&& work)
{
    try {
        std::forward<Work>(work)();
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (...) {
    }
}

// The three guards nested: a failure is logged once, with the message, code and thread of the
// exception first thrown and the guard's site; the code after the guard runs on.
template <class Work>
void runGuarded(const CodeLocation& at, Work&& work)
{
    swallowExceptions([&] { logExceptions(at, [&] { convertExceptions(at, std::forward<Work>(work)); }); });
}

} // namespace KoviUtils

// Runs the statement block inside the three guards, stamped with this site.
#define KOVI_GUARDED(...) ::KoviUtils::runGuarded(KOVI_HERE, [&]() { __VA_ARGS__; })
