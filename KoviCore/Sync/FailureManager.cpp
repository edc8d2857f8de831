/*
 * Ties a File's failure record to a scope: construction asks canRetry, and destruction adds a
 * failure unless the manager was disarmed.
 */
#include "KoviCore/Sync/FailureManager.h"

#include <boost/thread/thread.hpp>

#include "KoviCore/Storage/File.h"
#include "KoviCore/Sync/ActionErrors.h"
#include "KoviUtility/Guards.h"

namespace Sync::Actions {

FailureManager::FailureManager(const boost::shared_ptr<File>& file)
    : file(file)
{
    if (file && !file->canRetry())
        KOVI_THROW(EActions::NotRunnable(file));
    // Reached only when the attempt may go ahead; after a throw above, the destructor does not
    // run.
    armed = true;
}

FailureManager::~FailureManager()
{
    boost::this_thread::disable_interruption noInterruption;
    static const KoviUtils::CodeLocation site = KOVI_HERE;
    KoviUtils::swallowExceptions([&] {
        KoviUtils::logExceptions(site, [&] {
            if (armed && file)
                file->addFailure();
        });
    });
}

void FailureManager::success()
{
    // Cleared first, so an exception from the calls below cannot make the destructor count a
    // failure.
    armed = false;
    if (file) {
        file->resetFailures();
        file->endCreateOutcomeWait();
    }
}

} // namespace Sync::Actions
