// The system's notice of changes to files, where the platform gives one
// (git_change_monitor_linux.cpp); elsewhere (git_change_monitor_windows.cpp,
// git_change_monitor_macos.cpp) there is none and stamps answer alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace velto {

// Tells that files, present or not, are still what they were when they
// were looked at after watch(): no file named by a watched path was written,
// created, removed, renamed or changed in mode or owner since, and no folder
// on its way either, so the same path names the same thing with the same
// content. Proves nothing of a file system mounted over a folder on the way
// meanwhile (no notice is given), nor of file systems whose changes may come
// from another machine (only local ones are watched).
//
// Use: watch(path) before looking at the file, keep what was seen with the
// generation that watch() gave, and trust it later while check() keeps that
// generation. Any change drops every watch and starts a new generation.
// The caller's thread; owned by its user.
class ChangeMonitor {
public:
    // This platform's monitor, or nullptr where it has none.
    static std::unique_ptr<ChangeMonitor> create();

    virtual ~ChangeMonitor() = default;

    // Watches the absolute path `path` from now on. The current generation
    // when every change to it shows from now on; 0 when it cannot be
    // watched (a symbolic link on its way, a file system that is not local,
    // no watches left, or this monitor holding a few thousand already), so
    // nothing seen of it is proven by the monitor.
    virtual uint64_t watch(const std::string& path) = 0;

    // Takes in the notices given so far; after any of a change to a watched
    // path, every watch is dropped and the generation moves on.
    virtual void check() = 0;

    // The generation whose watches still hold; never 0.
    virtual uint64_t generation() const = 0;
};

} // namespace velto
