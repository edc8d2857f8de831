/*
 * Builds the errors raised about one synchronised File and their full text. Each named error hands
 * a fixed message and its File to the common base, with code 0. The text is put together on
 * request: the base message first, then each path through a helper that turns a failure to get it
 * into a placeholder.
 */
#include "KoviCore/Storage/FileErrors.h"

#include "KoviCore/Storage/FileLock.h"

#include <boost/thread/exceptions.hpp>

namespace Sync::EFile {

namespace {

const wchar_t* const NotSet = L"<Not Set>";

// The text of an error must always be produced: a failing path operation (a lock that cannot be
// had, a File already detached) shows as not set.
template <class PathOf>
std::wstring pathText(const boost::shared_ptr<LockableFile>& file, PathOf pathOf)
{
    if (!file)
        return NotSet;
    try {
        return pathOf(*file);
    } catch (const boost::thread_interrupted&) {
        // An interruption of the thread is passed on: Boost clears the request when it throws, so
        // swallowing it here would lose it.
        throw;
    } catch (...) {
        return NotSet;
    }
}

} // namespace

Exception::Exception(std::wstring message, boost::shared_ptr<LockableFile> file, std::int32_t code)
    : KoviException(std::move(message), code)
    , fileObject(std::move(file))
{
}

// The paths are read now, not when the error was thrown, so a File moved in between shows its new
// place.
std::wstring Exception::message() const
{
    return KoviException::message() + L"\n Local path: '"
        + pathText(fileObject, [](const LockableFile& f) { return f.localPathText(); }) + L"' Remote path: '"
        + pathText(fileObject, [](const LockableFile& f) { return f.remotePathText(); }) + L"'";
}

Locked::Locked(boost::shared_ptr<LockableFile> file)
    : Exception(L"The file object has been locked by another thread", std::move(file), 0)
{
}

Exists::Exists(boost::shared_ptr<LockableFile> file)
    : Exception(L"File state object was found where it wasnt expected.", std::move(file), 0)
{
}

NotExists::NotExists(boost::shared_ptr<LockableFile> file)
    : Exception(L"Cannot find file state object in memory.", std::move(file), 0)
{
}

InvalidPath::InvalidPath(boost::shared_ptr<LockableFile> file)
    : Exception(L"The path is invalid.", std::move(file), 0)
{
}

NoParent::NoParent(boost::shared_ptr<LockableFile> file)
    : Exception(L"The state object has no parent.", std::move(file), 0)
{
}

NotDirectory::NotDirectory(boost::shared_ptr<LockableFile> file)
    : Exception(L"You cannot add child files to non-directory file object", std::move(file), 0)
{
}

} // namespace Sync::EFile
