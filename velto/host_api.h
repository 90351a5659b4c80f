// The plug-in's view of the host table handed over at load.
#pragma once

#include <velto/velto_abi.h>

namespace velto {

namespace detail {
extern const velto_host_api* current_api;
}

// The table given to velto_plugin_init; valid until terminate. Calling into
// the binding layer before init or after terminate is a programming error.
// Inline: every value the plug-in makes or drops goes through it.
inline const velto_host_api& api() noexcept {
    return *detail::current_api;
}

// Set by the library's entry points only.
void set_api(const velto_host_api* table) noexcept;

// Host values that live until the library is unloaded (a static table, say)
// must be given back while the host table is still there: `release` runs at
// terminate, before the table goes. Static destructors would run too late.
void at_terminate(void (*release)()) noexcept;
void run_terminate_hooks() noexcept;

} // namespace velto

// The host's allocation functions, which own method records and C strings.
void* velto_alloc(size_t size) noexcept;
void velto_free(void* ptr) noexcept;
