// Git's filter drivers (`filter=NAME` in the attributes, `filter.NAME.*` in
// the configuration) for libgit2, which runs none of its own: one libgit2
// filter sees every path with a filter attribute and runs the configured
// driver as git does, so that staging, the status list, discarding, checkout
// and pull clean and smudge files (Git LFS among them) as the command line.
#pragma once

#include "git_compat.h"

#include <memory>

namespace velto {

class FilterSession;

// Held by each method that may filter files. The long-running filter
// processes (`filter.NAME.process`) started within the call are started
// lazily, once per driver, and stopped when the outermost scope ends. The
// plug-in's filter is registered with libgit2 only within a scope: outside
// one, libgit2 filters nothing of the drivers'.
class FilterScope {
public:
    FilterScope();
    // The same, for a call that reads no working file but the one at `path`
    // (relative to the working tree): where that is a file without a
    // `filter` attribute, no driver can apply, so the filter is not
    // registered and libgit2 does not look the attribute up again on each of
    // its reads of the file.
    FilterScope(git_repository* repo, const char* path);
    ~FilterScope();
    FilterScope(const FilterScope&) = delete;
    FilterScope& operator=(const FilterScope&) = delete;

private:
    void enter(bool with_filter);

    // Only in the outermost scope: the drivers and processes of the call.
    std::unique_ptr<FilterSession> session_;
    // Whether this scope registered the filter (and so unregisters it).
    bool registered_ = false;
};

// libgit2 takes the attributes of a checkout from the working tree as it is,
// so files that a .gitattributes new in `target` gives a filter would be
// written unfiltered (Git LFS pointers in place of images). Git reads them
// from what it checks out; so, before a checkout of `target` with `opts`,
// this brings the .gitattributes files that differ to their new state,
// once a trial run has shown that the whole checkout can succeed.
int checkout_attributes_first(git_repository* repo, const git_object* target,
                              const git_checkout_options* opts);

// The same for a merge, which libgit2 checks out as it merges: after it,
// the files the merge wrote that the attributes it brought give a filter are
// written again through their drivers. A failure is shown as a warning; the
// merge's result stays in the index either way.
void smudge_merged_files(git_repository* repo);

} // namespace velto
