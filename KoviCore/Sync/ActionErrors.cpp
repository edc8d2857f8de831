/*
 * Gives each sync action error its fixed message and passes it, with the File concerned, up the
 * constructor chain to EFile::Exception.
 */
#include "KoviCore/Sync/ActionErrors.h"

#include "KoviCore/Storage/File.h"

namespace Sync::EActions {

// The code is 0 for the whole family, so handlers must tell these errors apart by type, not by
// code.
Exception::Exception(std::wstring message, const boost::shared_ptr<File>& file)
    : EFile::Exception(std::move(message), file, 0)
{
}

Conflict::Conflict(std::wstring message, const boost::shared_ptr<File>& file)
    : Exception(std::move(message), file)
{
}

PathConflict::PathConflict(const boost::shared_ptr<File>& file)
    : Conflict(L"Conflict (Path)", file)
{
}

ModifiedConflict::ModifiedConflict(const boost::shared_ptr<File>& file)
    : Conflict(L"Conflict (Modified)", file)
{
}

BothConflict::BothConflict(const boost::shared_ptr<File>& file)
    : Conflict(L"Conflict (Path/Modified)", file)
{
}

NotRunnable::NotRunnable(const boost::shared_ptr<File>& file)
    : Conflict(L"Failed sync task is not yet ready to be re-attempted", file)
{
}

} // namespace Sync::EActions
