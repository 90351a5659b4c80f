// Local branches that follow a remote's: a colleague's branch checked out by
// name, and the upstream a first push sets, as git checkout and git push -u.
#include "git_tracking.h"

#include "git_remote_config.h"

#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace velto {

namespace {

constexpr const char* remotes_prefix = "refs/remotes/";

using git_refspec_ptr = unique_ptr_deleter<git_refspec, git_refspec_free>;

// Where the fetch refspecs `fetch` put the branch `branch_ref`, if anywhere.
std::string tracking_name(const std::vector<std::string>& fetch, const std::string& branch_ref) {
    for (const std::string& text : fetch) {
        git_refspec* parsed = nullptr;
        if (git_refspec_parse(&parsed, text.c_str(), 1) != 0) {
            git_error_clear();
            continue;
        }
        const git_refspec_ptr spec(parsed);
        if (!git_refspec_src_matches(spec.get(), branch_ref.c_str())) {
            continue;
        }
        OwnedBuf tracking;
        std::string name;
        if (git_refspec_transform(&tracking.buf, spec.get(), branch_ref.c_str()) == 0) {
            name.assign(tracking.buf.ptr, tracking.buf.size);
        }
        if (!name.empty()) {
            return name;
        }
    }
    return {};
}

bool reference_exists(git_repository* repo, const std::string& name) {
    git_oid oid;
    return git_reference_name_to_id(&oid, repo, name.c_str()) == 0;
}

// The one remote-tracking branch a checkout of `branch_ref` means when no
// local branch has that name, or "".
std::string remote_branch_to_track(git_repository* repo, const char* name) {
    git_reference* local_ptr = nullptr;
    const int local = git_branch_lookup(&local_ptr, repo, name, GIT_BRANCH_LOCAL);
    const git_reference_ptr local_branch(local_ptr);
    const std::string branch_ref = std::string("refs/heads/") + name;
    if (local != GIT_ENOTFOUND || git_reference_is_valid_name(branch_ref.c_str()) != 1) {
        return {};
    }

    std::vector<std::string> remotes;
    if (read_remote_names(repo, remotes) != 0) {
        return {};
    }
    std::string found;
    int matches = 0;
    for (const std::string& name : remotes) {
        RemoteSettings remote;
        int valid = 0;
        git_remote_name_is_valid(&valid, name.c_str());
        if (!valid || read_remote_settings(repo, name, remote) != 0 || !remote.exists) {
            git_error_clear();
            continue;
        }
        const std::string tracking = tracking_name(remote.fetch, branch_ref);
        if (tracking.rfind(remotes_prefix, 0) == 0 && reference_exists(repo, tracking)) {
            found = tracking;
            ++matches;
        }
    }
    // Several remotes with the branch leave the choice to the user, as in git.
    return matches == 1 ? found : std::string();
}

// What the remote advertises, by name.
std::set<std::string> remote_ref_names(git_remote* connected) {
    std::set<std::string> names;
    const git_remote_head** heads = nullptr;
    size_t count = 0;
    if (git_remote_ls(&heads, &count, connected) != 0) {
        git_error_clear();
        return names;
    }
    for (size_t i = 0; i < count; ++i) {
        names.insert(heads[i]->name);
    }
    return names;
}

// A local name as git push reads the source of a refspec: HEAD is the
// current branch, a short name a branch, else a tag; "" when none exists.
std::string local_ref(git_repository* repo, const std::string& name,
                      const std::string& current_ref) {
    if (name == "HEAD") {
        return current_ref;
    }
    for (const std::string& candidate :
         {name, "refs/" + name, "refs/heads/" + name, "refs/tags/" + name}) {
        if ((name.rfind("refs/", 0) == 0) == (candidate == name) &&
            reference_exists(repo, candidate)) {
            return candidate;
        }
    }
    return {};
}

// remote.NAME.push as git push expands it when no refspec is named:
// "SRC:DST" (a short DST as the remote has it, else of SRC's kind), "SRC"
// to the same name, patterns over the local references, ":" for the
// branches both sides have, "+" forcing one. A libgit2-style code, the
// reason set, where git refuses the push.
int configured_push_refspecs(git_repository* repo, const std::vector<std::string>& configured,
                             const std::string& current_ref, git_remote* connected, bool force,
                             std::vector<std::string>& specs) {
    const std::set<std::string> remote_refs = remote_ref_names(connected);
    for (const std::string& text : configured) {
        const bool forced = force || (!text.empty() && text.front() == '+');
        const std::string spec = !text.empty() && text.front() == '+' ? text.substr(1) : text;
        const std::string mark = forced ? "+" : "";
        const size_t colon = spec.find(':');
        const std::string src = spec.substr(0, colon);
        std::string dst = colon == std::string::npos ? "" : spec.substr(colon + 1);
        if (!spec.empty() && spec.front() == '^') {
            git_error_set_str(GIT_ERROR_INVALID, ("the negative refspec " + spec +
                                                  " is not supported here; nothing was pushed")
                                                     .c_str());
            return GIT_EINVALIDSPEC;
        }
        if (spec == ":") {
            for (const std::string& ref : remote_refs) {
                if (ref.rfind("refs/heads/", 0) == 0 && reference_exists(repo, ref)) {
                    specs.push_back(mark + ref + ":" + ref);
                }
            }
            continue;
        }
        if (src.find('*') != std::string::npos) {
            git_refspec* parsed = nullptr;
            if (const int error = git_refspec_parse(&parsed, text.c_str(), 0)) {
                return error;
            }
            const git_refspec_ptr pattern(parsed);
            git_reference_iterator* iterator = nullptr;
            if (const int error = git_reference_iterator_glob_new(&iterator, repo, "refs/*")) {
                return error;
            }
            const std::unique_ptr<git_reference_iterator, void (*)(git_reference_iterator*)> names(
                iterator, git_reference_iterator_free);
            const char* name = nullptr;
            while (git_reference_next_name(&name, names.get()) == 0) {
                OwnedBuf target;
                if (git_refspec_src_matches(pattern.get(), name) &&
                    git_refspec_transform(&target.buf, pattern.get(), name) == 0) {
                    specs.push_back(mark + name + ":" +
                                    std::string(target.buf.ptr, target.buf.size));
                }
            }
            git_error_clear(); // the end of the references
            continue;
        }
        const std::string source = src.empty() ? "" : local_ref(repo, src, current_ref);
        if (!src.empty() && source.empty()) {
            git_error_set_str(GIT_ERROR_REFERENCE,
                              ("src refspec " + src + " does not match any").c_str());
            return GIT_ENOTFOUND;
        }
        if (colon == std::string::npos) {
            dst = source;
        } else if (dst.rfind("refs/", 0) != 0) {
            const bool branch = remote_refs.count("refs/heads/" + dst) != 0;
            const bool tag = remote_refs.count("refs/tags/" + dst) != 0;
            if (branch != tag) {
                dst = (branch ? "refs/heads/" : "refs/tags/") + dst;
            } else if (!branch && source.rfind("refs/heads/", 0) == 0) {
                dst = "refs/heads/" + dst;
            } else if (!branch && source.rfind("refs/tags/", 0) == 0) {
                dst = "refs/tags/" + dst;
            } else {
                git_error_set_str(GIT_ERROR_REFERENCE,
                                  ("the destination refspec " + dst +
                                   " is not a full refname (starting with \"refs/\"), and "
                                   "the remote has no branch or tag of that name")
                                      .c_str());
                return GIT_EINVALIDSPEC;
            }
        }
        specs.push_back(mark + source + ":" + dst);
    }
    return 0;
}

} // namespace

bool GitAPI::push_refspecs(const String& remote, const String& branch_name, bool force,
                           git_remote* connected, std::vector<std::string>& specs,
                           bool& set_upstream) {
    const String refused = "Could not push to remote \"" + remote + "\". ";
    set_upstream = false;
    git_config_ptr config;
    GIT2_PTR_R("Failed to push", false, git_repository_config_snapshot, config, repo.get());
    const std::string mode = lower_case(setting_text(config.get(), "push.default"));
    const std::string force_mark = force ? "+" : "";
    const std::string name(remote.bytes());
    const std::string branch(branch_name.bytes());
    const std::string branch_ref = "refs/heads/" + branch;

    // The remote's own push refspecs come before push.default, as in git;
    // they set no upstream.
    RemoteSettings settings;
    GIT2_CALL_R("Failed to push", false, read_remote_settings, repo.get(), name, settings);
    if (!settings.push.empty()) {
        GIT2_CALL_R("Could not push to remote \"" + remote + "\" by remote." + remote + ".push",
                    false, configured_push_refspecs, repo.get(), settings.push,
                    branch.empty() ? std::string() : branch_ref, connected, force, specs);
        return true;
    }
    if (mode == "nothing") {
        report_refusal(refused + "You didn't specify any refspecs to push, and push.default is "
                                 "\"nothing\"",
                       __func__, __FILE__, __LINE__);
        return false;
    }
    if (mode == "matching") {
        // Every local branch the remote has under the same name.
        const git_remote_head** heads = nullptr;
        size_t count = 0;
        GIT2_CALL_R("Failed to push", false, git_remote_ls, &heads, &count, connected);
        for (size_t i = 0; i < count; ++i) {
            const std::string ref = heads[i]->name;
            if (ref.rfind("refs/heads/", 0) == 0 && reference_exists(repo.get(), ref)) {
                specs.push_back(force_mark + ref + ":" + ref);
            }
        }
        return true;
    }
    // The remote a fetch without a name would use: the branch's, else the
    // only remote, else "origin". Pushing elsewhere is a triangular workflow.
    const std::string branch_remote = setting_text(config.get(), "branch." + branch + ".remote");
    const std::string upstream = setting_text(config.get(), "branch." + branch + ".merge");
    std::vector<std::string> remotes;
    GIT2_CALL_R("Failed to push", false, read_remote_names, repo.get(), remotes);
    const std::string fetch_remote = !branch_remote.empty() ? branch_remote
                                     : remotes.size() == 1  ? remotes.front()
                                                            : "origin";
    const bool triangular = fetch_remote != name;
    // git's refusal of push.default upstream to a remote the branch does not follow.
    const String not_the_upstream =
        refused + "You are pushing to remote '" + String(name.c_str()) +
        "', which is not the upstream of your current branch '" + branch_name +
        "', without telling me what to push to update which remote branch";
    const bool has_upstream = !branch.empty() && !branch_remote.empty() && !upstream.empty();
    if (!has_upstream) {
        int auto_setup = 0;
        const std::string auto_setting = setting_text(config.get(), "push.autoSetupRemote");
        if (git_config_parse_bool(&auto_setup, auto_setting.c_str()) != 0) {
            auto_setup = 0;
            git_error_clear();
        }
        if (mode == "upstream" && triangular && !auto_setup) {
            report_refusal(not_the_upstream, __func__, __FILE__, __LINE__);
            return false;
        }
        // The branch goes to its own name. It follows it afterwards with
        // push.autoSetupRemote, and where git would ask for
        // --set-upstream, which the editor has no way to give; pushed by
        // push.default current, or to another remote, it follows nothing,
        // as in git.
        set_upstream = auto_setup || (mode != "current" && !triangular);
        specs.push_back(force_mark + branch_ref);
        return true;
    }
    if (mode == "current" || (mode != "upstream" && triangular)) {
        specs.push_back(force_mark + branch_ref);
        return true;
    }
    if (mode == "upstream") {
        if (triangular) {
            report_refusal(not_the_upstream, __func__, __FILE__, __LINE__);
            return false;
        }
        specs.push_back(force_mark + branch_ref + ":" + upstream);
        return true;
    }
    // simple: the upstream only where it has the branch's own name.
    if (upstream != branch_ref) {
        const std::string short_upstream =
            upstream.rfind("refs/heads/", 0) == 0 ? upstream.substr(11) : upstream;
        report_refusal(refused +
                           "The upstream branch of your current branch does not match the name of "
                           "your current branch. To push to the upstream branch on the remote, use "
                           "git push " +
                           String(name.c_str()) + " HEAD:" + String(short_upstream.c_str()) +
                           "; to push to the branch of the same name on the remote, use git push " +
                           String(name.c_str()) + " HEAD",
                       __func__, __FILE__, __LINE__);
        return false;
    }
    specs.push_back(force_mark + branch_ref);
    return true;
}

bool GitAPI::pull_may_diverge(const String& remote, const String& branch_name, bool& rebase) {
    const String refused = "Could not pull from remote \"" + remote + "\". ";
    git_config_ptr config;
    GIT2_PTR_R("Merge analysis failed", false, git_repository_config_snapshot, config, repo.get());
    const std::string branch(branch_name.bytes());
    if (lower_case(setting_text(config.get(), "pull.ff")) == "only") {
        report_refusal(refused +
                           "Not possible to fast-forward, aborting (pull.ff is \"only\"); nothing "
                           "was changed",
                       __func__, __FILE__, __LINE__);
        return false;
    }
    // branch.NAME.rebase, else pull.rebase: anything but false rebases.
    std::string setting = setting_text(config.get(), "branch." + branch + ".rebase");
    if (setting.empty()) {
        setting = setting_text(config.get(), "pull.rebase");
    }
    int as_bool = 1;
    rebase = !setting.empty() && (git_config_parse_bool(&as_bool, setting.c_str()) != 0 || as_bool);
    git_error_clear();
    return true;
}

bool GitAPI::pull_rebase(const String& remote, const git_annotated_commit_ptr& fetched) {
    const String stopped = "Could not pull from remote \"" + remote + "\". ";
    git_config_ptr config;
    GIT2_PTR_R("Could not rebase onto the fetched commit", false, git_repository_config_snapshot,
               config, repo.get());
    const char* workdir = git_repository_workdir(repo.get());
    const CommitSigner signer = commit_signer(config.get(), workdir != nullptr ? workdir : "");
    git_signature_ptr committer;
    GIT2_PTR_R("Could not get default signature", false, default_signature, committer, repo.get());
    // In memory: the working tree, the index and the branch stay as they are
    // until every commit has been replayed without a conflict.
    git_rebase_options options = GIT_REBASE_OPTIONS_INIT;
    options.inmemory = 1;
    options.merge_options.flags = GIT_MERGE_FIND_RENAMES;
    // Replayed commits are new commits: signed where the user asks for it.
    RebaseSigning signing = {repo.get(), &signer};
    if (signer.wanted) {
        options.commit_create_cb = &signed_rebase_commit_cb;
        options.payload = &signing;
    }
    git_rebase_ptr rebase;
    GIT2_PTR_R("Could not rebase onto the fetched commit", false, git_rebase_init, rebase,
               repo.get(), nullptr, fetched.get(), nullptr, &options);
    git_oid last = *git_annotated_commit_id(fetched.get());
    git_rebase_operation* operation = nullptr;
    int error = 0;
    while ((error = git_rebase_next(&operation, rebase.get())) == 0) {
        git_index_ptr index;
        GIT2_PTR_R("Could not rebase onto the fetched commit", false, git_rebase_inmemory_index,
                   index, rebase.get());
        if (git_index_has_conflicts(index.get())) {
            report_refusal(
                stopped + "Rebasing commit " + String(oid_hex(operation->id).text) +
                    " onto the fetched commit conflicts, so the pull stopped; nothing was "
                    "changed. Rebase with git pull --rebase to resolve the conflict",
                __func__, __FILE__, __LINE__);
            return false;
        }
        git_oid made;
        error = git_rebase_commit(&made, rebase.get(), nullptr, committer.get(), nullptr, nullptr);
        if (error == GIT_EAPPLIED) {
            continue; // the remote has this change already, as git drops it
        }
        if (check_errors(error, "Could not rebase onto the fetched commit", __func__, __FILE__,
                         __LINE__)) {
            return false;
        }
        last = made;
    }
    if (error != GIT_ITEROVER && check_errors(error, "Could not rebase onto the fetched commit",
                                              __func__, __FILE__, __LINE__)) {
        return false;
    }
    git_error_clear(); // the end of the operations
    GIT2_CALL_R("Could not rebase onto the fetched commit", false, git_rebase_finish, rebase.get(),
                committer.get());
    // The branch moves to the last replayed commit as in a fast-forward:
    // only once the working tree has taken it.
    return pull_fast_forward(last, true);
}

NewTrackingBranch::~NewTrackingBranch() {
    if (branch && !kept_) {
        git_branch_delete(branch.get());
    }
}

int GitAPI::create_tracking_branch(const String& branch_name, NewTrackingBranch& made) {
    const CString name(branch_name);
    const std::string tracking = remote_branch_to_track(repo.get(), name.data);
    if (tracking.empty()) {
        return 0;
    }
    git_reference* remote_branch_ptr = nullptr;
    if (const int error = git_reference_lookup(&remote_branch_ptr, repo.get(), tracking.c_str())) {
        return error;
    }
    const git_reference_ptr remote_branch(remote_branch_ptr);
    git_object* commit_ptr = nullptr;
    if (const int error = git_reference_peel(&commit_ptr, remote_branch.get(), GIT_OBJECT_COMMIT)) {
        return error;
    }
    const git_object_ptr commit(commit_ptr);
    git_reference* branch_ptr = nullptr;
    if (const int error = git_branch_create(&branch_ptr, repo.get(), name.data,
                                            reinterpret_cast<const git_commit*>(commit.get()), 0)) {
        return error;
    }
    made.branch.reset(branch_ptr);
    return git_branch_set_upstream(
        made.branch.get(), tracking.c_str() + std::char_traits<char>::length(remotes_prefix));
}

void GitAPI::track_pushed_branch(git_remote* remote, const String& branch_name) {
    const CString name(branch_name);
    git_reference* branch_ptr = nullptr;
    if (git_branch_lookup(&branch_ptr, repo.get(), name.data, GIT_BRANCH_LOCAL) != 0) {
        return;
    }
    const git_reference_ptr branch(branch_ptr);
    git_reference* upstream_ptr = nullptr;
    const int upstream = git_branch_upstream(&upstream_ptr, branch.get());
    const git_reference_ptr upstream_owner(upstream_ptr);
    if (upstream != GIT_ENOTFOUND) {
        return;
    }
    // A branch the remote refused has no remote-tracking branch to follow.
    std::vector<std::string> fetch;
    for (size_t i = 0; i < git_remote_refspec_count(remote); ++i) {
        const git_refspec* spec = git_remote_get_refspec(remote, i);
        if (git_refspec_direction(spec) == GIT_DIRECTION_FETCH) {
            fetch.emplace_back(git_refspec_string(spec));
        }
    }
    const std::string tracking = tracking_name(fetch, std::string("refs/heads/") + name.data);
    if (tracking.rfind(remotes_prefix, 0) != 0 || !reference_exists(repo.get(), tracking)) {
        return;
    }
    check_errors(
        git_branch_set_upstream(branch.get(),
                                tracking.c_str() + std::char_traits<char>::length(remotes_prefix)),
        "Could not set upstream of branch " + branch_name, __func__, __FILE__, __LINE__);
}

} // namespace velto
