#include "host_api.h"

#include <vector>

namespace velto {
namespace detail {
const velto_host_api* current_api = nullptr;
}

namespace {

std::vector<void (*)()>& terminate_hooks() {
    static std::vector<void (*)()> hooks;
    return hooks;
}
} // namespace

void set_api(const velto_host_api* table) noexcept {
    detail::current_api = table;
}

void at_terminate(void (*release)()) noexcept {
    try {
        terminate_hooks().push_back(release);
    } catch (...) {
        // Out of memory: the value stays until the process ends.
    }
}

void run_terminate_hooks() noexcept {
    std::vector<void (*)()>& hooks = terminate_hooks();
    while (!hooks.empty()) {
        void (*release)() = hooks.back();
        hooks.pop_back();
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
