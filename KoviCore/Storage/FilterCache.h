#pragma once
// One side's cache of filtered selections of States: for each filter asked about, the States
// that satisfy it and the sum of their sizes. The progress figures and the lists of pending work
// ask the same few filters over and over; walking every File for each question would cost a walk
// of the whole list each time, so a selection is computed once, on its first lookup, and then
// kept current one State at a time as States change or leave their tree.
//
// A filter is a fixed, process-wide predicate object and is known by its address. Every
// operation takes the cache's own lock. The file list swaps a fresh cache in when the rules
// behind the filters change; a lookup still running finishes on the old one.

#include <boost/shared_ptr.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace Sync {

// State needs size(); Filter is called with a const boost::shared_ptr<State>& and gives bool.
template <class State, class Filter>
class BasicFilterCache {
public:
    using StatePtr = boost::shared_ptr<State>;
    using StateSet = std::set<StatePtr>;

    BasicFilterCache() = default;
    BasicFilterCache(const BasicFilterCache&) = delete;
    BasicFilterCache& operator=(const BasicFilterCache&) = delete;

    // The States that satisfy the filter. On the filter's first lookup, forEachState(visit) must
    // call visit(state) for every candidate State of the side. A failure while the selection is
    // computed leaves nothing recorded for the filter and passes on.
    template <class ForEachState>
    StateSet lookup(const Filter& filter, ForEachState&& forEachState)
    {
        std::lock_guard<boost::recursive_mutex> guard(mutex_);
        takeOutLeaving();
        auto found = selections_.find(&filter);
        if (found == selections_.end()) {
            Selection selection;
            forEachState([&](const StatePtr& state) {
                if (state && !selection.sizes.count(state) && filter(state))
                    selection.add(state, state->size());
            });
            found = selections_.emplace(&filter, std::move(selection)).first;
        }
        StateSet members;
        for (const auto& entry : found->second.sizes)
            members.insert(members.end(), entry.first);
        return members;
    }

    // The summed recorded size of the filter's members; 0 for a filter never looked up.
    std::uint64_t total(const Filter& filter) const
    {
        std::lock_guard<boost::recursive_mutex> guard(mutex_);
        takeOutLeaving();
        auto found = selections_.find(&filter);
        return found == selections_.end() ? 0 : found->second.total;
    }

    // A State changed: enter it into, or take it out of, every selection by the filter's answer
    // now, and follow a change of its size. A selection whose filter fails on the State is
    // forgotten, so the next lookup computes it afresh instead of serving a stale one.
    void update(const StatePtr& state)
    {
        if (!state)
            return;
        std::lock_guard<boost::recursive_mutex> guard(mutex_);
        takeOutLeaving();
        for (auto it = selections_.begin(); it != selections_.end();) {
            try {
                it->second.follow(state, (*it->first)(state));
                ++it;
            } catch (const boost::thread_interrupted&) {
                selections_.erase(it);
                throw;
            } catch (...) {
                it = selections_.erase(it);
            }
        }
    }

    // The State left its tree: it is in no selection any more. The caller holds the State's File,
    // and the cache may be busy with a filter that waits for that File (a lookup, or an update
    // of the File's own change): waiting for the cache then, the two waited on each other until
    // the filter's wait ran out, for each selection in turn. A busy cache takes the State out at
    // its next operation instead, before anything is read from it.
    void remove(const StatePtr& state)
    {
        std::unique_lock<boost::recursive_mutex> guard(mutex_, std::try_to_lock);
        if (!guard.owns_lock()) {
            std::lock_guard<std::mutex> leavingGuard(leavingMutex_);
            leaving_.push_back(state);
            return;
        }
        takeOutLeaving();
        for (auto& [filter, selection] : selections_)
            selection.drop(state);
    }

    // Whether the filter has been looked up since this cache was made (or its selection last
    // forgotten).
    bool holds(const Filter& filter) const
    {
        std::lock_guard<boost::recursive_mutex> guard(mutex_);
        takeOutLeaving();
        return selections_.count(&filter) != 0;
    }

    // Whether any filter has been looked up (and its selection kept) since the cache was made.
    bool holdsAny() const
    {
        std::lock_guard<boost::recursive_mutex> guard(mutex_);
        takeOutLeaving();
        return !selections_.empty();
    }

private:
    struct Selection {
        // Members with the size recorded when each was last seen; total is their sum.
        std::map<StatePtr, std::uint64_t> sizes;
        std::uint64_t total = 0;

        void add(const StatePtr& state, std::uint64_t size)
        {
            sizes.emplace(state, size);
            total += size;
        }

        void drop(const StatePtr& state)
        {
            auto found = sizes.find(state);
            if (found == sizes.end())
                return;
            total -= found->second;
            sizes.erase(found);
        }

        void follow(const StatePtr& state, bool satisfies)
        {
            auto found = sizes.find(state);
            if (!satisfies) {
                drop(state);
            } else if (found == sizes.end()) {
                add(state, state->size());
            } else {
                const std::uint64_t size = state->size();
                total = total - found->second + size;
                found->second = size;
            }
        }
    };

    // Takes the States whose removal found the cache busy out of every selection (the cache's
    // lock is held).
    void takeOutLeaving() const
    {
        std::vector<StatePtr> leaving;
        {
            std::lock_guard<std::mutex> leavingGuard(leavingMutex_);
            if (leaving_.empty())
                return;
            leaving.swap(leaving_);
        }
        for (const StatePtr& state : leaving)
            for (auto& [filter, selection] : selections_)
                selection.drop(state);
    }

    mutable boost::recursive_mutex mutex_;
    mutable std::map<const Filter*, Selection> selections_;
    // Guards leaving_ alone, and is never held while waiting for anything else.
    mutable std::mutex leavingMutex_;
    mutable std::vector<StatePtr> leaving_;
};

} // namespace Sync
