// Keeps a write to a closed connection from ending the editor.
#pragma once

#include <signal.h>

namespace velto {

// While it lives, a write to a connection the other side has closed cannot
// end the editor: libgit2's socket writes raise SIGPIPE then, whose default
// action ends the process. SIGPIPE is blocked on this thread, and one raised
// here is taken off it before the thread's mask is restored; the host's own
// handling of SIGPIPE is left alone. Held by every method that talks to a remote.
class PipeSignalGuard {
public:
    PipeSignalGuard() noexcept;
    ~PipeSignalGuard();
    PipeSignalGuard(const PipeSignalGuard&) = delete;
    PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

private:
    sigset_t previous_mask_;
    bool already_pending_ = false;
    bool blocked_ = false;
};

} // namespace velto
