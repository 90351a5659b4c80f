/*
 * Carries one plug-in session from start to end around a shared State, which holds the library,
 * the registrations, the object and the output gathered so far. load fills it step by step, call
 * runs a registered method on the object, and the destructor undoes the steps. While a session's
 * plug-in code runs, an ActiveScope makes its State the active one. Lines and pop-ups collect in
 * that State, and call empties both lists before the method runs and hands them over afterwards.
 */
#include "executable_path.h"
#include "host_state.h"

#include <algorithm>

namespace velto_host {

namespace fs = std::filesystem;

const char* kind_name(OutputLine::Kind kind) {
    switch (kind) {
    case OutputLine::Kind::Print:
        return "print";
    case OutputLine::Kind::Warning:
        return "warning";
    case OutputLine::Kind::Error:
        return "error";
    }
    // Reached only by a value that is none of the three kinds.
    return "print";
}

// Records first and displays second, so the display gets a reference into output that holds only
// until the list changes.
void PluginHost::State::add_output(OutputLine line) {
    output.push_back(std::move(line));
    if (live.line) {
        try {
            live.line(output.back());
        } catch (...) {
            // A failing display loses nothing: the line is recorded.
        }
    }
}

void PluginHost::State::add_popup(std::string text) {
    popups.push_back(std::move(text));
    if (live.popup) {
        // An exception from the display stops here; the text is already recorded.
        try {
            live.popup(popups.back());
        } catch (...) {
        }
    }
}

namespace {

// Makes `state` the session the table acts on while a plug-in runs.
class ActiveScope {
public:
    // Remembers the state that was active before, so scopes can nest and each one restores what it
    // found.
    explicit ActiveScope(PluginHost::State* state) : previous_(active_state()) {
        set_active_state(state);
    }
    ~ActiveScope() { set_active_state(previous_); }
    ActiveScope(const ActiveScope&) = delete;
    ActiveScope& operator=(const ActiveScope&) = delete;

private:
    PluginHost::State* previous_;
};

// F has to match the exported function's real signature, as nothing checks the cast. A missing
// export gives a null F.
template <class F> F symbol(void* library, const char* name) {
    return reinterpret_cast<F>(library_symbol(library, name));
}

} // namespace

std::unique_ptr<PluginHost> PluginHost::load(const std::string& library_path,
                                             const std::string& project_dir, std::string& error) {
    if (active_state() != nullptr) {
        error = "another plug-in session is active in this process";
        return nullptr;
    }
    auto state = std::make_unique<State>();
    std::error_code ec;
    state->project_dir = fs::absolute(fs::u8path(project_dir), ec).lexically_normal();
    state->project_dir_text = state->project_dir.u8string();
    // Trailing separators would make "res://" paths compare wrongly; the
    // root ("/", "C:\\") keeps its own.
    const size_t root = state->project_dir.root_path().u8string().size();
    // With root "/", "/work/game/" becomes "/work/game", while "/" is already at its limit of 1
    // and stays. The limit of at least 1 also keeps a path without a root from being emptied.
    while (state->project_dir_text.size() > std::max<size_t>(root, 1) &&
           (state->project_dir_text.back() == '/' ||
            state->project_dir_text.back() == fs::path::preferred_separator)) {
        state->project_dir_text.pop_back();
    }
    state->project_dir = fs::u8path(state->project_dir_text);

    state->library = open_library(library_path, error);
    if (!state->library) {
        return nullptr;
    }
    auto init = symbol<velto_plugin_init_fn>(state->library.get(), VELTO_PLUGIN_INIT_SYMBOL);
    auto nativescript_init = symbol<velto_plugin_nativescript_init_fn>(
        state->library.get(), VELTO_PLUGIN_NATIVESCRIPT_INIT_SYMBOL);
    state->terminate =
        symbol<velto_plugin_terminate_fn>(state->library.get(), VELTO_PLUGIN_TERMINATE_SYMBOL);
    // Checked before any plug-in function is called, so returning here needs no terminate.
    if (init == nullptr || nativescript_init == nullptr || state->terminate == nullptr) {
        error = library_path + " is no Velto plug-in (an entry point is missing)";
        return nullptr;
    }

    // From here on the destructor undoes whatever was done.
    std::unique_ptr<PluginHost> host(new PluginHost(std::move(state)));
    State& s = *host->state_;
    // Declared after host, so on a failed return this scope ends first and the destructor then
    // opens its own.
    ActiveScope active(&s);
    if (init(&host_table()) != 0) {
        s.terminate = nullptr; // it refused; there is nothing to end
        error = library_path + " refused the host's interface version";
        return nullptr;
    }
    // Set before the registrations, so that a failure from here on still ends the library through
    // terminate.
    s.initialized = true;
    nativescript_init(&s);
    for (RegisteredClass& entry : s.classes) {
        // The first matching class wins. The pointer leads into classes, so it is taken only after
        // nativescript_init has returned.
        if (entry.base == "EditorVCSInterface" && s.vcs_class == nullptr) {
            s.vcs_class = &entry;
        }
    }
    if (s.vcs_class == nullptr || s.vcs_class->create == nullptr) {
        error = library_path + " registers no EditorVCSInterface class";
        return nullptr;
    }
    s.instance = s.vcs_class->create(&s.object, s.vcs_class->class_data);
    if (s.instance == nullptr) {
        error = library_path + " could not create its " + s.vcs_class->name + " object";
        return nullptr;
    }
    // What was printed during loading belongs to no call.
    s.output.clear();
    s.popups.clear();
    return host;
}

PluginHost::PluginHost(std::unique_ptr<State> state) : state_(std::move(state)) {}

PluginHost::~PluginHost() {
    State& s = *state_;
    ActiveScope active(&s);
    // The object goes first: destroying it needs its class record, which is cleared below, and a
    // library not yet terminated. After a load that failed early there is no instance, and this is
    // skipped.
    if (s.instance != nullptr && s.vcs_class != nullptr && s.vcs_class->destroy != nullptr) {
        s.vcs_class->destroy(&s.object, s.vcs_class->class_data, s.instance);
    }
    s.instance = nullptr;
    for (RegisteredClass& entry : s.classes) {
        for (RegisteredMethod& method : entry.methods) {
            // A method without a free_func has no data for the host to release.
            if (method.method.free_func != nullptr) {
                method.method.free_func(method.method.method_data);
            }
        }
    }
    s.classes.clear();
    if (s.initialized && s.terminate != nullptr) {
        s.terminate();
    }
    // The library itself closes when state_ goes.
}

CallResult PluginHost::call(const std::string& method, std::vector<Value> args) {
    CallResult outcome;
    State& s = *state_;
    const RegisteredMethod* target = nullptr;
    // The loop runs on after a match, so of two methods registered under one name the later is
    // called.
    for (const RegisteredMethod& entry : s.vcs_class->methods) {
        if (entry.name == method) {
            target = &entry;
        }
    }
    if (target == nullptr) {
        return outcome;
    }
    std::vector<velto_value> values;
    values.reserve(args.size());
    // The arguments are the call's own: moved in, so a large text is not copied.
    for (Value& arg : args) {
        values.push_back(velto_value{std::move(arg)});
    }
    // Collected only once values is complete, since a growing vector would move its elements and
    // leave these pointers dangling.
    std::vector<const velto_value*> pointers;
    for (const velto_value& value : values) {
        pointers.push_back(&value);
    }
    ActiveScope active(&s);
    s.output.clear();
    s.popups.clear();
    velto_value* result = target->method.method(&s.object, target->method.method_data, s.instance,
                                                static_cast<int>(pointers.size()), pointers.data());
    outcome.called = true;
    // The host owns the returned wrapper: the value is moved out, then the wrapper deleted. A null
    // result leaves outcome.result nil.
    if (result != nullptr) {
        outcome.result = std::move(result->value);
        delete result;
    }
    outcome.output = std::move(s.output);
    outcome.popups = std::move(s.popups);
    // Moving from a list does not by itself promise an empty one, so both are cleared for the next
    // use.
    s.output.clear();
    s.popups.clear();
    return outcome;
}

void PluginHost::set_live_output(LiveOutput live) {
    state_->live = std::move(live);
}

std::vector<std::string> PluginHost::method_names() const {
    std::vector<std::string> names;
    for (const RegisteredMethod& entry : state_->vcs_class->methods) {
        names.push_back(entry.name);
    }
    return names;
}

// Relies on vcs_class being set, which load ensures for every host it returns.
const std::string& PluginHost::class_name() const {
    return state_->vcs_class->name;
}

const std::string& PluginHost::project_dir() const {
    return state_->project_dir_text;
}

std::string default_plugin_path() {
    const std::string name = VELTO_PLUGIN_FILE;
    const fs::path program = executable_path();
    // Without the program's own path, the bare file name is left for the system's library search.
    if (program.empty()) {
        return name;
    }
    const fs::path beside = program.parent_path() / name;
#ifdef VELTO_INSTALLED_PLUGIN
    std::error_code ec;
    const fs::path installed = program.parent_path() / fs::u8path(VELTO_INSTALLED_PLUGIN);
    // The installed path is used only if it exists and nothing lies beside the program. With
    // neither present, the path beside is returned, and a load error will name that one.
    if (!fs::exists(beside, ec) && fs::exists(installed, ec)) {
        return installed.lexically_normal().u8string();
    }
#endif
    return beside.u8string();
}

std::optional<std::string> plugin_version(const std::string& library_path, std::string& error) {
    const LibraryHandle library = open_library(library_path, error);
    if (!library) {
        return std::nullopt;
    }
    const auto version =
        symbol<velto_plugin_version_fn>(library.get(), VELTO_PLUGIN_VERSION_SYMBOL);
    const char* text = version != nullptr ? version() : nullptr;
    // Copied into a string before library closes, as the text may lie in the library's own memory.
    return std::string(text != nullptr ? text : "");
}

} // namespace velto_host
