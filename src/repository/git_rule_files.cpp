/*
 * Gathers the paths as text alone, from the info folders, then the configuration, then libgit2's
 * own search paths; a lookup that fails adds nothing and stops nothing.
 */
#include "git_rule_files.h"

#include "git_handles.h"

namespace velto {

std::vector<std::string> outside_rule_files(git_repository* repo, git_config* config,
                                            unsigned kinds) {
    const bool ignore = (kinds & IGNORE_RULES) != 0;
    const bool attributes = (kinds & ATTRIBUTE_RULES) != 0;
    std::vector<std::string> paths;
    // The two folders differ in a linked worktree; otherwise they are the same and its files are
    // listed twice. Both end with '/'.
    for (const char* folder : {git_repository_path(repo), git_repository_commondir(repo)}) {
        if (ignore) {
            paths.push_back(std::string(folder) + "info/exclude");
        }
        if (attributes) {
            paths.push_back(std::string(folder) + "info/attributes");
        }
    }
    for (const auto& [name, wanted] :
         {std::pair{"core.excludesfile", ignore}, std::pair{"core.attributesfile", attributes}}) {
        OwnedBuf path;
        if (wanted && config != nullptr && git_config_get_path(&path.buf, config, name) == 0) {
            paths.emplace_back(path.buf.ptr, path.buf.size);
        }
    }
    struct Searched {
        int level;
        const char* name;
        bool wanted;
    };
    const Searched searched[] = {
        {GIT_CONFIG_LEVEL_XDG, "ignore", ignore},
        {GIT_CONFIG_LEVEL_XDG, "attributes", attributes},
        {GIT_CONFIG_LEVEL_SYSTEM, "gitattributes", attributes},
    };
    for (const Searched& file : searched) {
        OwnedBuf list;
        if (!file.wanted || git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, file.level, &list.buf) != 0) {
            continue;
        }
        const std::string folders(list.buf.ptr != nullptr ? list.buf.ptr : "", list.buf.size);
        // Empty pieces are skipped: with ':' as separator, "/a::/b" splits at 0 to 2, 3 to 3 and 4
        // to 6, giving two paths, and start becomes 7, past the size of 6, which ends the loop.
        for (size_t start = 0; start <= folders.size();) {
            size_t end = folders.find(GIT_PATH_LIST_SEPARATOR, start);
            end = end == std::string::npos ? folders.size() : end;
            if (end > start) {
                paths.push_back(folders.substr(start, end - start) + "/" + file.name);
            }
            start = end + 1;
        }
    }
    // A setting that is not set leaves libgit2's error behind, though here it is an ordinary case.
    git_error_clear();
    return paths;
}

} // namespace velto
