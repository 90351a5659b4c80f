// libgit2 is C: nothing may unwind through it.
#pragma once

namespace velto {

// Runs a callback's body; an exception (the host out of memory, say) becomes
// `fallback`, which the callback chooses: go on quietly, or stop the call.
template <class F> int guarded(F&& body, int fallback) noexcept {
    try {
        return body();
    } catch (...) {
        return fallback;
    }
}

} // namespace velto
