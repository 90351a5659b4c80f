// Plug-in code linked into the same program, run without loading a library:
// what it prints and pops up is collected as a loaded plug-in's would be.
// For unit tests of pieces the editor cannot call by name (callbacks,
// internal members).
#pragma once

#include "plugin_host.h"

#include <velto/velto_abi.h>

#include <memory>
#include <string>
#include <vector>

namespace velto_host {

class DirectSession {
public:
    explicit DirectSession(const std::string& project_dir);
    ~DirectSession();
    DirectSession(const DirectSession&) = delete;
    DirectSession& operator=(const DirectSession&) = delete;

    // The table to hand to the binding layer (velto::set_api).
    static const velto_host_api* api();
    // The host object to give a script instance as its owner.
    velto_object* object();
    // What was printed and popped up since the last take.
    std::vector<OutputLine> take_output();
    std::vector<std::string> take_popups();

private:
    std::unique_ptr<PluginHost::State> state_;
};

} // namespace velto_host
