// The editor's side of a VCS plug-in: loads the library, hands it the host
// table, keeps its registrations, makes the one script object and calls its
// methods by name, recording what the plug-in prints and pops up.
#pragma once

#include "value.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto_host {

struct OutputLine {
    enum class Kind { Print, Warning, Error };
    Kind kind = Kind::Print;
    std::string text;
    // Where the plug-in said the line comes from; empty for plain prints.
    std::string function;
    std::string file;
    int line = 0;
};

const char* kind_name(OutputLine::Kind kind);

struct CallResult {
    bool called = false; // false when the method is unknown
    Value result;        // nil for a method without result
    std::vector<OutputLine> output;
    std::vector<std::string> popups;
};

// Sees each output line and pop-up the moment the plug-in makes it, while the
// call is still running (a long push shows its progress as it goes). Either
// may be empty.
struct LiveOutput {
    std::function<void(const OutputLine&)> line;
    std::function<void(const std::string&)> popup;
};

class PluginHost {
public:
    // Loads `library_path` for the project folder `project_dir`, whose files
    // the plug-in reaches as "res://". nullptr with `error` set on failure.
    static std::unique_ptr<PluginHost> load(const std::string& library_path,
                                            const std::string& project_dir, std::string& error);
    // Destroys the object, releases the method records, ends the library and
    // unloads it. Only one PluginHost is alive at a time in a process.
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    CallResult call(const std::string& method, std::vector<Value> args = {});
    // From now on every line and pop-up also goes to `live` as it comes; the
    // CallResult records them all the same.
    void set_live_output(LiveOutput live);
    // Exactly the methods the plug-in registered, in registration order.
    std::vector<std::string> method_names() const;
    const std::string& class_name() const;
    const std::string& project_dir() const;

    struct State;

private:
    explicit PluginHost(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The plug-in built with this host: beside the running executable (the build
// tree), else where the installation puts it.
std::string default_plugin_path();

// What a plug-in library says of itself through its optional version entry
// point ("name version" lines), without starting it. "" when it has none;
// nullopt with `error` set when the library does not load.
std::optional<std::string> plugin_version(const std::string& library_path, std::string& error);

} // namespace velto_host
