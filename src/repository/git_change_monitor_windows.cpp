#include "git_change_monitor.h"

namespace velto {

// No monitor here: every proof is the files' stamps.
std::unique_ptr<ChangeMonitor> ChangeMonitor::create() {
    return nullptr;
}

} // namespace velto
