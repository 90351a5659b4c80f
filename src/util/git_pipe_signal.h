// Keeps a write to a closed connection from ending the editor.
#pragma once

#if defined(_WIN32)
// No SIGPIPE on Windows: the guard does nothing there.
using PipeSignalMask = unsigned long;
#else
#include <signal.h>
using PipeSignalMask = sigset_t;
#endif

namespace velto {

// While it lives, a write to a connection the other side has closed cannot
// end the editor: libgit2's socket writes raise SIGPIPE then, whose default
// action ends the process. SIGPIPE is blocked on this thread, and one raised
// here is taken off it before the thread's mask is restored; the host's own
// handling of SIGPIPE is left alone. Held by every method that talks to a
// remote. One file per platform (git_pipe_signal_posix.cpp,
// git_pipe_signal_windows.cpp); Windows has no SIGPIPE, and the guard does
// nothing there.
class PipeSignalGuard {
public:
    PipeSignalGuard() noexcept;
    ~PipeSignalGuard();
    PipeSignalGuard(const PipeSignalGuard&) = delete;
    PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

private:
    PipeSignalMask previous_mask_;
    bool already_pending_ = false;
    bool blocked_ = false;
};

} // namespace velto
