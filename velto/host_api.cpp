#include "host_api.h"

#include <array>
#include <cstddef>

namespace velto {
namespace detail {
const velto_host_api* current_api = nullptr;
}

namespace {

// Plain static storage, with nothing to construct or destroy: a host may end
// the plug-in from its own exit handlers, after the library's static
// destructors ran.
struct TerminateHooks {
    std::array<void (*)(), 16> hooks;
    std::size_t count;
};
TerminateHooks terminate_hooks{};
} // namespace

void set_api(const velto_host_api* table) noexcept {
    detail::current_api = table;
}

void at_terminate(void (*release)()) noexcept {
    if (terminate_hooks.count < terminate_hooks.hooks.size()) {
        terminate_hooks.hooks[terminate_hooks.count++] = release;
    }
    // Otherwise the value stays until the process ends.
}

void run_terminate_hooks() noexcept {
    while (terminate_hooks.count > 0) {
        void (*release)() = terminate_hooks.hooks[--terminate_hooks.count];
        release();
    }
}

} // namespace velto

void* velto_alloc(size_t size) noexcept {
    return velto::api().alloc(size);
}

void velto_free(void* ptr) noexcept {
    velto::api().free(ptr);
}
