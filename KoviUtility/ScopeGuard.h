#pragma once
// Clean-up actions run at scope exit unless dismissed. An action that throws is swallowed: a
// guard runs during unwinding, where a second exception would end the process.

#include "Platform/Win32/Errors.h"

#include <utility>

namespace KoviUtils {

class ScopeGuardBase {
public:
    bool dismissed = false;

    void dismiss() { dismissed = true; }

protected:
    ScopeGuardBase() = default;
    ScopeGuardBase(const ScopeGuardBase&) = delete;
    ScopeGuardBase& operator=(const ScopeGuardBase&) = delete;
    ~ScopeGuardBase() = default;

    template <class Action>
    void runUnlessDismissed(Action&& action) noexcept
    {
        if (dismissed)
            return;
        try {
            action();
        } catch (...) {
        }
    }
};

template <class F>
class ScopeGuard : public ScopeGuardBase {
public:
    explicit ScopeGuard(F function) : function_(std::move(function)) {}
    ~ScopeGuard() { runUnlessDismissed([this] { function_(); }); }

private:
    F function_;
};

template <class F, class A>
class ScopeGuardArg : public ScopeGuardBase {
public:
    ScopeGuardArg(F function, A argument) : function_(std::move(function)), argument_(std::move(argument)) {}
    ~ScopeGuardArg() { runUnlessDismissed([this] { function_(argument_); }); }

private:
    F function_;
    A argument_;
};

template <class F, class A1, class A2>
class ScopeGuardArg2 : public ScopeGuardBase {
public:
    ScopeGuardArg2(F function, A1 first, A2 second)
        : function_(std::move(function)), first_(std::move(first)), second_(std::move(second))
    {
    }
    ~ScopeGuardArg2() { runUnlessDismissed([this] { function_(first_, second_); }); }

private:
    F function_;
    A1 first_;
    A2 second_;
};

template <class T, class Member>
class MemberScopeGuard : public ScopeGuardBase {
public:
    MemberScopeGuard(T& object, Member member) : object_(object), member_(member) {}
    ~MemberScopeGuard() { runUnlessDismissed([this] { (object_.*member_)(); }); }

private:
    T& object_;
    Member member_;
};

// Guards are returned by value and bound with `auto guard = MakeGuard(...)`; C++17's guaranteed
// copy elision makes the guard the caller's own, so it runs exactly once.
template <class F>
ScopeGuard<F> MakeGuard(F function)
{
    return ScopeGuard<F>(std::move(function));
}

template <class F, class A>
ScopeGuardArg<F, A> MakeGuard(F function, A argument)
{
    return ScopeGuardArg<F, A>(std::move(function), std::move(argument));
}

template <class F, class A1, class A2>
ScopeGuardArg2<F, A1, A2> MakeGuard(F function, A1 first, A2 second)
{
    return ScopeGuardArg2<F, A1, A2>(std::move(function), std::move(first), std::move(second));
}

template <class T, class Member>
MemberScopeGuard<T, Member> MakeMemberGuard(T& object, Member member)
{
    return MemberScopeGuard<T, Member>(object, member);
}

// Keeps the result of a COM initialisation of the calling thread and undoes it at scope exit,
// only if it succeeded. There is no per-thread COM initialisation on Linux: the guard takes the
// uninitialisation as an action so that the rule stays where the callers expect it.
class ComInitGuard : public ScopeGuardBase {
public:
    using Uninitialize = void (*)();

    explicit ComInitGuard(HRESULT result, Uninitialize uninitialize = nullptr)
        : result_(result), uninitialize_(uninitialize)
    {
    }
    ~ComInitGuard()
    {
        if (SUCCEEDED(result_) && uninitialize_)
            runUnlessDismissed(uninitialize_);
    }

    HRESULT result() const { return result_; }

private:
    HRESULT result_;
    Uninitialize uninitialize_;
};

} // namespace KoviUtils
