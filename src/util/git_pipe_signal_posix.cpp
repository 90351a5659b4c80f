#include "git_pipe_signal.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace velto {

namespace {

sigset_t pipe_signal_only() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

bool pipe_signal_pending() {
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

} // namespace

PipeSignalGuard::PipeSignalGuard() noexcept {
    const sigset_t pipe_only = pipe_signal_only();
    already_pending_ = pipe_signal_pending();
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_mask_) == 0;
}

PipeSignalGuard::~PipeSignalGuard() {
    if (!blocked_) {
        return;
    }
    // Only a signal raised while blocked here is taken: one that was waiting
    // before belongs to the host.
    if (!already_pending_ && pipe_signal_pending()) {
        const sigset_t pipe_only = pipe_signal_only();
        const timespec no_wait = {0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

} // namespace velto
