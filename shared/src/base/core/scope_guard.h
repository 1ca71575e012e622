// Runs a callable when the scope ends, unless dismissed: the undo steps of a
// multi-stage setup, written once next to the step they undo.
#pragma once

#include <type_traits>
#include <utility>

namespace qel {

template <class F>
class ScopeGuard {
public:
    explicit ScopeGuard(F fn) noexcept(std::is_nothrow_move_constructible_v<F>)
        : fn_(std::move(fn)) {}
    ~ScopeGuard() {
        if (armed_) fn_();
    }
    ScopeGuard(const ScopeGuard &) = delete;
    ScopeGuard &operator=(const ScopeGuard &) = delete;

    // The setup went through: nothing to undo.
    void dismiss() noexcept { armed_ = false; }

private:
    F fn_;
    bool armed_ = true;
};

template <class F>
ScopeGuard(F) -> ScopeGuard<F>;

}  // namespace qel
