// libgit2 is C: nothing may unwind through it.
#pragma once

#include <type_traits>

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

// The same where the exception needs saying: `on_exception` (which sets
// libgit2's error, say) gives the result then.
template <class F, class G, class = std::enable_if_t<std::is_invocable_v<G>>>
auto guarded(F&& body, G&& on_exception) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        return on_exception();
    }
}

} // namespace velto
