// Windows has no SIGPIPE: a write to a closed pipe or socket fails with an
// error, and nothing needs guarding.
#include "git_pipe_signal.h"

namespace velto {

PipeSignalGuard::PipeSignalGuard() noexcept {}

PipeSignalGuard::~PipeSignalGuard() {}

} // namespace velto
