#include "git_hooks.h"

#include "git_handles.h"
#include "git_output_lines.h"
#include "git_process.h"
#include "git_text.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace velto {

namespace {

// core.hooksPath when set (relative to the root of the working tree, as git
// takes it), else the hooks folder of the repository.
std::string hooks_folder(git_repository* repo) {
    git_config* snapshot_ptr = nullptr;
    if (git_repository_config_snapshot(&snapshot_ptr, repo) == 0) {
        const git_config_ptr snapshot(snapshot_ptr);
        OwnedBuf path;
        if (git_config_get_path(&path.buf, snapshot.get(), "core.hooksPath") == 0) {
            std::string folder(path.buf.ptr, path.buf.size);
            if (!folder.empty()) {
                // "/x", and on Windows "C:/x" too, as git takes them.
                if (folder.front() != '/' && !std::filesystem::u8path(folder).is_absolute()) {
                    folder = working_directory(repo) + folder;
                }
                return folder + "/";
            }
        }
    }
    return std::string(git_repository_commondir(repo)) + "hooks/";
}

// The hook `name` as git finds it: the file of that name in the hooks
// folder, or where programs end in ".exe", that name with ".exe" when the
// first does not run. Its path, and whether it runs.
std::pair<std::string, ProgramFile> find_hook(git_repository* repo, const std::string& name) {
    const std::string path = hooks_folder(repo) + name;
    const ProgramFile file = program_file(path);
    if (file != ProgramFile::runnable && *program_suffix != '\0') {
        const std::string suffixed = path + program_suffix;
        if (program_file(suffixed) == ProgramFile::runnable) {
            return {suffixed, ProgramFile::runnable};
        }
    }
    return {path, file};
}

bool advice_ignored_hook(git_repository* repo) {
    git_config* snapshot_ptr = nullptr;
    if (git_repository_config_snapshot(&snapshot_ptr, repo) != 0) {
        return true;
    }
    const git_config_ptr snapshot(snapshot_ptr);
    int advice = 1;
    return git_config_get_bool(&advice, snapshot.get(), "advice.ignoredHook") != 0 || advice != 0;
}

// Tabs as a terminal shows them (to the next column of eight), not as the
// control character that visible_text would show.
std::string expand_tabs(std::string_view line) {
    std::string expanded;
    for (const char c : line) {
        if (c == '\t') {
            expanded.append(8 - expanded.size() % 8, ' ');
        } else {
            expanded += c;
        }
    }
    return expanded;
}

// "the pre-push hook refused the push (exit status 2)", and what the hook
// said last: the reason an artist needs in the pop-up.
int refused(const HookRun& run, const std::string& name, const std::string& what) {
    std::string text = "the " + name + " hook refused " + what + " (" + run.reason + ")";
    for (size_t i = 0; i < run.last_lines.size(); ++i) {
        text += (i == 0 ? ": " : " / ") + run.last_lines[i];
    }
    git_error_set_str(GIT_ERROR_CALLBACK, text.c_str());
    return GIT_EUSER;
}

const std::string zero_id(GIT_OID_HEXSZ, '0');

// What git commit gives the hooks it runs: its index, no editor, the author.
void add_commit_environment(git_repository* repo,
                            std::vector<std::pair<std::string, std::string>>& env) {
    env.emplace_back("GIT_EDITOR", ":");
    git_index* index_ptr = nullptr;
    if (git_repository_index(&index_ptr, repo) == 0) {
        const git_index_ptr index(index_ptr);
        if (const char* index_path = git_index_path(index.get())) {
            env.emplace_back("GIT_INDEX_FILE", index_path);
        }
    }
    git_signature* author_ptr = nullptr;
    if (git_signature_default(&author_ptr, repo) == 0) {
        const git_signature_ptr author(author_ptr);
        env.emplace_back("GIT_AUTHOR_NAME", author->name);
        env.emplace_back("GIT_AUTHOR_EMAIL", author->email);
        const int offset = author->when.offset;
        char zone[16];
        std::snprintf(zone, sizeof zone, "%c%02d%02d", offset < 0 ? '-' : '+',
                      std::abs(offset) / 60, std::abs(offset) % 60);
        env.emplace_back("GIT_AUTHOR_DATE", "@" + std::to_string(author->when.time) + " " + zone);
    }
}

bool is_commit_hook(const std::string& name) {
    return name == "pre-commit" || name == "prepare-commit-msg" || name == "commit-msg" ||
           name == "post-commit";
}

} // namespace

HookRun run_hook(git_repository* repo, const std::string& name,
                 const std::vector<std::string>& args, const std::string& input,
                 const std::vector<std::pair<std::string, std::string>>& env) {
    HookRun run;
    const auto [path, file] = find_hook(repo, name);
    if (file == ProgramFile::none) {
        return run;
    }
    if (file == ProgramFile::not_executable) {
        if (advice_ignored_hook(repo)) {
            Velto::print_warning(String(("hint: The '" + name +
                                         "' hook was ignored because it's not set as executable.")
                                            .c_str()),
                                 __func__, __FILE__, __LINE__);
        }
        return run;
    }

    ChildOptions options;
    options.argv = {path};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = working_directory(repo);
    options.unset = repository_variables;
    options.env = env;
    options.env.emplace_back("GIT_PREFIX", "");
    if (is_commit_hook(name)) {
        add_commit_environment(repo, options.env);
    }
    options.stderr_into_stdout = true;
    // What git-lfs shows on a terminal: its hooks upload for minutes.
    options.env.emplace_back("GIT_LFS_FORCE_PROGRESS", "1");
    OutputLines lines([&run](std::string_view line) {
        // A redrawn progress line is padded with blanks to cover the last one.
        line = line.substr(0, line.find_last_not_of(" \t") + 1);
        const String shown = visible_text(expand_tabs(line));
        Velto::print(shown);
        if (line.empty()) {
            return;
        }
        run.last_lines.push_back(shortened(shown.bytes(), hook_last_line_length));
        if (run.last_lines.size() > hook_last_lines) {
            run.last_lines.pop_front();
        }
    });
    options.on_output = [&lines](std::string_view piece) { lines.feed(piece); };
    const ChildResult result = run_child(options, input);
    lines.finish();
    run.ran = true;
    if (!result.started) {
        run.refused = true;
        run.reason = result.error;
    } else if (!result.error.empty()) {
        run.refused = true;
        run.reason = result.error;
    } else if (result.status != 0) {
        run.refused = true;
        run.reason = "exit status " + std::to_string(result.status);
    }
    return run;
}

std::string head_id(git_repository* repo) {
    git_oid oid;
    return git_reference_name_to_id(&oid, repo, "HEAD") == 0 ? oid_text(oid) : zero_id;
}

int run_commit_hooks(git_repository* repo, String& message) {
    const HookRun pre_commit = run_hook(repo, "pre-commit", {});
    if (pre_commit.refused) {
        return refused(pre_commit, "pre-commit", "the commit");
    }

    // The message hooks read and may rewrite the message in COMMIT_EDITMSG;
    // without them the message is left exactly as given.
    const std::string message_file = std::string(git_repository_path(repo)) + "COMMIT_EDITMSG";
    const std::string original = CString(message).data;
    bool written = false;
    for (const char* name : {"prepare-commit-msg", "commit-msg"}) {
        if (find_hook(repo, name).second == ProgramFile::none) {
            continue;
        }
        if (!written) {
            std::ofstream(std::filesystem::u8path(message_file), std::ios::binary | std::ios::trunc)
                << original;
            written = true;
        }
        const std::vector<std::string> args =
            std::string(name) == "commit-msg" ? std::vector<std::string>{message_file}
                                              : std::vector<std::string>{message_file, "message"};
        const HookRun run = run_hook(repo, name, args);
        if (run.refused) {
            return refused(run, name, "the commit");
        }
    }
    if (written) {
        std::ifstream file(std::filesystem::u8path(message_file), std::ios::binary);
        const std::string rewritten((std::istreambuf_iterator<char>(file)),
                                    std::istreambuf_iterator<char>());
        if (rewritten != original) {
            message = String(rewritten.data(), rewritten.size());
        }
    }
    return 0;
}

int run_pre_push_hook(git_repository* repo, git_remote* remote, const String& remote_name,
                      const std::vector<std::string>& pushspecs) {
    const git_remote_head** heads = nullptr;
    size_t count = 0;
    if (git_remote_ls(&heads, &count, remote) != 0) {
        count = 0;
    }
    // One line for each branch unless it is already there, or is refused for
    // not being a fast-forward, as git leaves both out.
    std::string lines;
    for (const std::string& spec : pushspecs) {
        const bool force = !spec.empty() && spec.front() == '+';
        const std::string refs = force ? spec.substr(1) : spec;
        const size_t colon = refs.find(':');
        const std::string ref = refs.substr(0, colon);
        const std::string remote_ref = colon == std::string::npos ? ref : refs.substr(colon + 1);
        git_oid local;
        if (git_reference_name_to_id(&local, repo, ref.c_str()) != 0) {
            continue;
        }
        git_oid remote_id = {};
        for (size_t i = 0; i < count; ++i) {
            if (remote_ref == heads[i]->name) {
                remote_id = heads[i]->oid;
            }
        }
        const bool up_to_date = git_oid_equal(&local, &remote_id);
        const bool fast_forward =
            git_oid_is_zero(&remote_id) || git_graph_descendant_of(repo, &local, &remote_id) == 1;
        if (!up_to_date && (force || fast_forward)) {
            lines +=
                ref + " " + oid_text(local) + " " + remote_ref + " " + oid_text(remote_id) + "\n";
        }
    }
    git_error_clear(); // a branch that is not there has no line

    const char* url =
        git_remote_pushurl(remote) != nullptr ? git_remote_pushurl(remote) : git_remote_url(remote);
    const HookRun run =
        run_hook(repo, "pre-push", {CString(remote_name).data, url != nullptr ? url : ""}, lines);
    return run.refused ? refused(run, "pre-push", "the push") : 0;
}

} // namespace velto
