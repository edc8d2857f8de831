#pragma once
// The progress record of one sync action and the rules for firing it: a status change fires
// the callback; during a transfer it fires at most once a second (with a new rate sample) and
// once per 5 percent step. The tracker belongs to the action that made it and is used on that
// action's thread only; the input stream's progress signal reaches it on that thread too.

#include <boost/thread/exceptions.hpp>

#include <cmath>
#include <cstdint>
#include <functional>

#include "KoviCore/Storage/Storage.h"
#include "KoviCore/Sync/ProgressData.h"
#include "KoviUtility/Guards.h"
#include "KoviUtility/Timestamp.h"

namespace Sync::Actions {

// The engine's clock for progress records and rate samples, and for the age of cached copies;
// tests install a fake one.
KoviUtils::Timestamp progressNow();
void setProgressClock(std::function<KoviUtils::Timestamp()> clock);
void resetProgressClock();

template <class Side>
constexpr DirtyDirection directionFrom()
{
    // Changes travel from the first side named.
    if constexpr (std::is_same_v<Side, Remote>)
        return REMOTE_TO_LOCAL;
    else
        return LOCAL_TO_REMOTE;
}

template <class Source, class Destination>
class ProgressTracker {
public:
    // One rate sample per second, in the 100 ns units of a Timestamp.
    static constexpr std::uint64_t SampleInterval = 10'000'000;

    // The record starts PENDING with the instance's direction; nothing is fired yet.
    ProgressTracker(const ProgressCallback& callback, SyncActionType type, const boost::shared_ptr<File>& file)
        : data(makeRecord(file, type)), callback(callback), lastSampleTime(data.startTime)
    {
    }

    // A record still STARTED ends FAILED. Never throws.
    ~ProgressTracker()
    {
        static const KoviUtils::CodeLocation site = KOVI_HERE;
        KoviUtils::swallowExceptions([&] {
            KoviUtils::logExceptions(site, [&] {
                if (data.status == ACTION_STATUS_STARTED)
                    setStatus(ACTION_STATUS_FAILED);
            });
        });
    }

    ProgressTracker(const ProgressTracker&) = delete;
    ProgressTracker& operator=(const ProgressTracker&) = delete;

    void setStatus(SyncActionStatus status)
    {
        const bool changed = status != data.status;
        data.status = status;
        if (status == ACTION_STATUS_COMPLETED) {
            data.progress = 100;
            data.endTime = progressNow();
            const std::uint64_t elapsed = span(data.startTime, data.endTime);
            // The average over the whole action when no sample was taken during it.
            if (data.rate == 0 && data.workStarted && elapsed != 0)
                data.rate = perSecond(data.done, elapsed);
        }
        if (changed)
            notify();
    }

    void notify()
    {
        if (callback)
            callback(data);
    }

    // The slot for an input stream's progress signal: bytes read so far and the stream's size.
    void onProgress(std::uint64_t read, std::uint64_t size)
    {
        data.total = offset + size;
        data.done = offset + read;
        std::uint8_t percent = 100;
        if (data.total != 0) {
            const double exact = static_cast<double>(data.done) * 100.0 / static_cast<double>(data.total) + 0.5;
            percent = exact >= 100.0 ? 100 : static_cast<std::uint8_t>(exact);
        }
        const bool stepChanged = data.progress / 5 != percent / 5;
        data.progress = percent;
        const KoviUtils::Timestamp now = progressNow();
        const std::uint64_t elapsed = span(lastSampleTime, now);
        if (elapsed > SampleInterval) {
            data.rate = perSecond(data.done >= lastSampleDone ? data.done - lastSampleDone : 0, elapsed);
            lastSampleTime = now;
            lastSampleDone = data.done;
            notify();
        } else if (stepChanged) {
            notify();
        }
    }

    // Fires nothing afterwards (an update handing over to a create).
    void detach() { callback.clear(); }

    ProgressData data;
    ProgressCallback callback;
    KoviUtils::Timestamp lastSampleTime;
    std::uint64_t lastSampleDone = 0;
    // Bytes the destination held before the stream began (a resumed create).
    std::uint64_t offset = 0;

private:
    static ProgressData makeRecord(const boost::shared_ptr<File>& file, SyncActionType type)
    {
        ProgressData record(file, type, ACTION_STATUS_PENDING, 0, 0, directionFrom<Source>());
        record.startTime = progressNow();
        return record;
    }

    // Clock steps backwards count as no time at all.
    static std::uint64_t span(const KoviUtils::Timestamp& from, const KoviUtils::Timestamp& to)
    {
        return to.toUInt64() > from.toUInt64() ? to.toUInt64() - from.toUInt64() : 0;
    }

    static std::uint64_t perSecond(std::uint64_t bytes, std::uint64_t elapsed)
    {
        return static_cast<std::uint64_t>(
            std::floor(static_cast<long double>(bytes) * SampleInterval / static_cast<long double>(elapsed)));
    }
};

} // namespace Sync::Actions
