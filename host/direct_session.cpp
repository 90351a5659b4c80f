/*
 * Makes a host state the active one for as long as the session lives, and hands out what gathered
 * in it, leaving the lists empty.
 */
#include "direct_session.h"

#include "host_state.h"

namespace velto_host {

DirectSession::DirectSession(const std::string& project_dir)
    : state_(std::make_unique<PluginHost::State>()) {
    state_->project_dir = project_dir;
    state_->project_dir_text = project_dir;
    set_active_state(state_.get());
}

DirectSession::~DirectSession() {
    // Another session may have become active since; its state must stay set.
    if (active_state() == state_.get()) {
        set_active_state(nullptr);
    }
}

const velto_host_api* DirectSession::api() {
    return &host_table();
}

velto_object* DirectSession::object() {
    return &state_->object;
}

std::vector<OutputLine> DirectSession::take_output() {
    return std::exchange(state_->output, {});
}

std::vector<std::string> DirectSession::take_popups() {
    return std::exchange(state_->popups, {});
}

} // namespace velto_host
