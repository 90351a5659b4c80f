// What one loaded plug-in leaves with the host; shared by the host table's
// functions, which have no context argument of their own.
#pragma once

#include "plugin_host.h"
#include "plugin_library.h"

#include <velto/velto_abi.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct velto_value {
    velto_host::Value value;
};

struct velto_object {
    velto_host::PluginHost::State* host;
};

namespace velto_host {

struct RegisteredMethod {
    std::string name;
    velto_instance_method method;
};

struct RegisteredClass {
    std::string name;
    std::string base;
    velto_create_fn create = nullptr;
    velto_destroy_fn destroy = nullptr;
    void* class_data = nullptr;
    std::vector<RegisteredMethod> methods;
};

struct PluginHost::State {
    std::filesystem::path project_dir;
    std::string project_dir_text;
    LibraryHandle library;
    velto_plugin_terminate_fn terminate = nullptr;
    bool initialized = false;
    std::vector<RegisteredClass> classes;
    RegisteredClass* vcs_class = nullptr;
    velto_object object{this};
    void* instance = nullptr;
    // Output of the call in progress.
    std::vector<OutputLine> output;
    std::vector<std::string> popups;
    LiveOutput live;
    // Records a line or pop-up of the call in progress and shows it live.
    void add_output(OutputLine line);
    void add_popup(std::string text);
};

// The session whose plug-in is running; the table's functions act on it.
PluginHost::State* active_state() noexcept;
void set_active_state(PluginHost::State* state) noexcept;

const velto_host_api& host_table() noexcept;

// The File functions of the table (project_files.cpp).
velto_file* file_new() noexcept;
void file_free(velto_file* file) noexcept;
int file_exists(velto_file* file, const velto_value* path) noexcept;
int file_open(velto_file* file, const velto_value* path, int mode) noexcept;
void file_store_string(velto_file* file, const velto_value* text) noexcept;
void file_close(velto_file* file) noexcept;

// Maps "res://..." into the project folder; empty when the path is no
// project path or would leave the folder.
std::filesystem::path resolve_project_path(const std::filesystem::path& project_dir,
                                           const std::string& path);

} // namespace velto_host
