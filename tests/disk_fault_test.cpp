// A disk that fills up or fails part of the way through a method: each
// write-side call (open for writing, write, rename, fsync, ftruncate, mkdir)
// that the method makes inside the project is failed in turn, one velto-host
// session per call, on a small game project. Whatever happens, git finds the
// repository sound and no lock left; a method that reported nothing did all
// its work, and one that reported a failure left HEAD, the index and every
// file of the working tree byte for byte as they were.
#include "remote_support.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

namespace velto_test {
namespace {

// Every file and folder of the working tree, with its bytes (a link's
// target) and whether it is executable.
std::string work_tree_files(const fs::path& dir) {
    std::vector<std::string> entries;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string name = fs::relative(it->path(), dir).string();
        if (name == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        const fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status)) {
            entries.push_back(name + " -> " + fs::read_symlink(it->path()).string());
        } else if (fs::is_directory(status)) {
            entries.push_back(name + "/");
        } else {
            const bool executable =
                (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
            // One line each: a newline of the content is shown as \n.
            std::string content;
            for (const char c : read_file(it->path().string())) {
                content += c == '\n' ? std::string("\\n") : std::string(1, c);
            }
            entries.push_back(name + (executable ? " *" : "") + " = " + content);
        }
    }
    std::sort(entries.begin(), entries.end());
    std::string all;
    for (const std::string& entry : entries) {
        all += entry + "\n";
    }
    return all;
}

std::string git_out(const fs::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    const CommandResult result = run(argv, dir);
    return result.out + result.err;
}

// HEAD, the index and the working tree. The commit's own id only where the
// state must be the one before: a commit made again has another date.
std::string state(const fs::path& dir, bool with_commit_id) {
    return git_out(dir, {"symbolic-ref", "-q", "HEAD"}) +
           (with_commit_id ? git_out(dir, {"rev-parse", "HEAD"}) : "") +
           git_out(dir, {"log", "-1", "--format=tree %T%nparents %P%n%B"}) + "merge " +
           git_out(dir, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}) + "\n" +
           git_out(dir, {"ls-files", "--stage"}) + work_tree_files(dir);
}

std::vector<std::string> locks_left(const fs::path& dir) {
    std::vector<std::string> locks;
    for (const auto& entry : fs::recursive_directory_iterator(dir / ".git")) {
        if (entry.path().extension() == ".lock") {
            locks.push_back(entry.path().string());
        }
    }
    return locks;
}

// The lines of `expected` missing from `found` (-) and the lines found
// that were not expected (+).
std::string difference(const std::string& expected, const std::string& found) {
    auto lines = [](const std::string& text) {
        std::vector<std::string> all;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            all.push_back(line);
        }
        std::sort(all.begin(), all.end());
        return all;
    };
    const std::vector<std::string> a = lines(expected);
    const std::vector<std::string> b = lines(found);
    std::vector<std::string> missing;
    std::vector<std::string> extra;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(missing));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(extra));
    std::string shown;
    for (const std::string& line : missing) {
        shown += "- " + line + "\n";
    }
    for (const std::string& line : extra) {
        shown += "+ " + line + "\n";
    }
    return shown;
}

// Whether `told` names everything by which `after` differs from `before`:
// each working-tree path, and the index when an entry differs. HEAD and the
// merge state must not differ at all.
bool all_named(const std::string& before, const std::string& after, const std::string& told) {
    std::istringstream lines(difference(before, after));
    for (std::string line; std::getline(lines, line);) {
        line = line.substr(2);
        const size_t is = line.find(" = ");
        const size_t link = line.find(" -> ");
        if (line.find('\t') != std::string::npos) {
            if (told.find("The index could not be written back") == std::string::npos) {
                return false;
            }
        } else if (is != std::string::npos || link != std::string::npos) {
            std::string path = line.substr(0, std::min(is, link));
            if (path.size() > 2 && path.compare(path.size() - 2, 2, " *") == 0) {
                path.resize(path.size() - 2);
            }
            if (told.find("'" + path + "'") == std::string::npos) {
                return false;
            }
        } else if (line.empty() || line.back() != '/' ||
                   told.find("'" + line) == std::string::npos) {
            return false; // HEAD, the merge state, or a folder with nothing named in it
        }
    }
    return true;
}

struct Session {
    CommandResult host;
    long calls_counted = 0;
    // An error line, or a pop-up of its own that says something could not be done.
    bool failure_reported() const {
        return host.out.find("\"kind\":\"error\"") != std::string::npos ||
               host.out.find("\"popups\":[\"GitAPI: Could not") != std::string::npos;
    }
};

// One velto-host session on `project` with `calls` on its input; the
// `fault`-th write-side call inside the project fails (none for 0), and with
// `stays_full` every one after it too.
Session run_session(const fs::path& project, const std::string& calls, long fault,
                    bool stays_full = false) {
    const fs::path count_file = project.string() + ".count";
    std::vector<std::string> argv = {"env",
                                     std::string("LD_PRELOAD=") + VELTO_DISK_FAULTS_PATH,
                                     "ASAN_OPTIONS=verify_asan_link_order=0",
                                     "VELTO_FAULT_DIR=" + project.string(),
                                     "VELTO_FAULT_AT=" + std::to_string(fault),
                                     std::string("VELTO_FAULT_ERRNO=") +
                                         (fault % 2 ? "EIO" : "ENOSPC"),
                                     "VELTO_FAULT_COUNT_FILE=" + count_file.string()};
    if (stays_full) {
        argv.push_back("VELTO_FAULT_STICKY=1");
    }
    argv.insert(argv.end(), {VELTO_HOST_PATH, "--json", project.string(), "-"});
    Session session;
    session.host = run(argv, project.parent_path(), calls, std::chrono::seconds(60));
    session.calls_counted = std::atol(read_file(count_file.string()).c_str());
    return session;
}

struct Case {
    const char* method;
    std::string calls; // the session's input
};

// What a run left that it should not have; empty when nothing.
struct Outcome {
    long fault = 0;
    bool reported = false;
    bool named = false; // not put back (the disk stayed full), but named
    std::string wrong;
};

class DiskFaultTest : public PluginTest {
protected:
    fs::path game() const { return root() / "game"; }
    fs::path bare() const { return root() / "remote.git"; }

    // A game project with 30 assets, a level and a script, committed, pushed
    // to a bare repository it knows as origin.
    void make_game() {
        fs::create_directories(game());
        git_in(game(), {"init", "-q", "-b", "main"});
        for (int i = 0; i < 30; ++i) {
            write_file((game() / "assets" / ("sprite" + std::to_string(i) + ".png")).string(),
                       "PNG sprite " + std::to_string(i) + std::string(200, char('a' + i % 26)));
        }
        write_file((game() / "b.txt").string(), "b\n");
        write_file((game() / "player.vt").string(), "extends Node\nvar speed = 10\n");
        write_file((game() / "tools/build.sh").string(), "#!/bin/sh\necho build\n", 0755);
        git_in(game(), {"add", "-A"});
        git_in(game(), {"commit", "-q", "-m", "game"});
        git_in(root(), {"init", "-q", "--bare", bare().string()});
        git_in(game(), {"remote", "add", "origin", bare().string()});
        git_in(game(), {"push", "-q", "-u", "origin", "main"});
    }

    // A colleague's commit pushed to origin: `b.txt` changed, a new level.
    void colleague_pushes() {
        const fs::path clone = root() / "colleague";
        git_in(root(), {"clone", "-q", bare().string(), clone.string()});
        write_file((clone / "b.txt").string(), "b, by the colleague\n");
        write_file((clone / "levels/level.txt").string(), "level one\n");
        git_in(clone, {"add", "-A"});
        git_in(clone, {"commit", "-q", "-m", "theirs"});
        git_in(clone, {"push", "-q", "origin", "main"});
    }

    // Fails each write-side call of the case's session in turn, every run on
    // a copy of the game as it is now.
    // With `stays_full`, every call after the failed one fails too: what
    // cannot be put back must then be named.
    std::vector<Outcome> fail_each_write(const Case& c, bool stays_full) {
        const fs::path counting =
            root() / (std::string(c.method) + (stays_full ? "-full-count" : "-count"));
        fs::copy(game(), counting, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        const Session whole = run_session(counting, c.calls, 0);
        EXPECT_FALSE(whole.failure_reported()) << whole.host.out << whole.host.err;
        const std::string effect = state(counting, false);
        const long count = whole.calls_counted;
        EXPECT_GT(count, 0);

        std::vector<Outcome> outcomes(size_t(std::max(count, 0L)));
        std::atomic<long> next{1};
        auto worker = [&] {
            for (long fault = next++; fault <= count; fault = next++) {
                Outcome& outcome = outcomes[size_t(fault - 1)];
                outcome.fault = fault;
                const fs::path copy =
                    root() /
                    (std::string(c.method) + (stays_full ? "-full-" : "-") + std::to_string(fault));
                fs::copy(game(), copy,
                         fs::copy_options::recursive | fs::copy_options::copy_symlinks);
                const std::string before = state(copy, true);
                const Session session = run_session(copy, c.calls, fault, stays_full);
                outcome.reported = session.failure_reported();
                if (session.host.status != 0 && session.host.status != 1) {
                    outcome.wrong += "velto-host ended with " +
                                     std::to_string(session.host.status) + "\n" + session.host.err;
                }
                const ::testing::AssertionResult sound = fsck_clean(copy);
                if (!sound) {
                    outcome.wrong += sound.message();
                }
                for (const std::string& lock : locks_left(copy)) {
                    outcome.wrong += "lock left: " + lock + "\n";
                }
                const std::string after = state(copy, outcome.reported);
                const std::string& expected = outcome.reported ? before : effect;
                const bool named =
                    stays_full && outcome.reported && all_named(before, after, session.host.out);
                outcome.named = after != expected && named;
                if (after != expected && !named) {
                    outcome.wrong += std::string(outcome.reported ? "reported a failure, but "
                                                                    "the state changed"
                                                                  : "reported nothing, but "
                                                                    "the work is not whole") +
                                     "\n" + difference(expected, after) + "--- output\n" +
                                     session.host.out;
                }
                if (outcome.wrong.empty()) {
                    fs::remove_all(copy);
                }
            }
        };
        std::vector<std::thread> workers;
        for (int i = 0; i < 6; ++i) {
            workers.emplace_back(worker);
        }
        for (std::thread& thread : workers) {
            thread.join();
        }
        return outcomes;
    }

    // Each run's verdict; the counts go to the test's record.
    // Each run's verdict, for a disk that fails once and for one that stays
    // full; the counts go to the test's record.
    void expect_nothing_left_behind(const Case& c) {
        for (const bool stays_full : {false, true}) {
            const std::vector<Outcome> outcomes = fail_each_write(c, stays_full);
            const char* disk = stays_full ? "stays full" : "fails once";
            long reported = 0;
            long named = 0;
            long wrong = 0;
            for (const Outcome& outcome : outcomes) {
                reported += outcome.reported;
                named += outcome.named;
                if (!outcome.wrong.empty()) {
                    ++wrong;
                    ADD_FAILURE() << c.method << ", disk " << disk << ", write-side call "
                                  << outcome.fault << " failed:\n"
                                  << outcome.wrong;
                }
            }
            const std::string key = std::string(c.method) + (stays_full ? "_full" : "_once");
            RecordProperty(key + "_faults", int(outcomes.size()));
            RecordProperty(key + "_left_behind", int(wrong));
            std::printf("%s, disk %s: %zu faults injected, %ld reported, %ld not put back but "
                        "named, %ld left anything behind\n",
                        c.method, disk, outcomes.size(), reported, named, wrong);
            EXPECT_GT(outcomes.size(), 0u);
        }
    }
};

std::string call_line(const std::string& method, const std::string& argument) {
    return "[\"" + method + "\", \"" + argument + "\"]\n";
}

TEST_F(DiskFaultTest, CommitStageUnstageAndDiscard) {
    make_game();
    // One asset changed and staged, another changed only in the working tree.
    write_file((game() / "assets/sprite3.png").string(), "PNG sprite 3, redrawn");
    git_in(game(), {"add", "assets/sprite3.png"});
    write_file((game() / "player.vt").string(), "extends Node\nvar speed = 12\n");
    for (const Case& c : {
             Case{"_commit", call_line("_commit", "Redraw sprite 3")},
             Case{"_stage_file", call_line("_stage_file", "player.vt")},
             Case{"_unstage_file", call_line("_unstage_file", "assets/sprite3.png")},
             Case{"_discard_file", call_line("_discard_file", "player.vt")},
         }) {
        SCOPED_TRACE(c.method);
        expect_nothing_left_behind(c);
    }
}

TEST_F(DiskFaultTest, CheckoutOfABranchThatChangesThirtyAssets) {
    make_game();
    git_in(game(), {"checkout", "-q", "-b", "redrawn"});
    for (int i = 0; i < 30; ++i) {
        write_file((game() / "assets" / ("sprite" + std::to_string(i) + ".png")).string(),
                   "PNG sprite " + std::to_string(i) + ", redrawn");
    }
    write_file((game() / "levels/boss/arena.txt").string(), "arena\n");
    fs::remove(game() / "b.txt");
    git_in(game(), {"add", "-A"});
    git_in(game(), {"commit", "-q", "-m", "redrawn"});
    git_in(game(), {"checkout", "-q", "main"});
    // The user's own unsaved work, which the checkout does not touch.
    write_file((game() / "player.vt").string(), "extends Node\nvar speed = 11\n");
    write_file((game() / "notes.txt").string(), "mine\n");
    expect_nothing_left_behind({"_checkout_branch", call_line("_checkout_branch", "redrawn")});
}

TEST_F(DiskFaultTest, PullThatFastForwardsAndPullThatMerges) {
    make_game();
    colleague_pushes();
    write_file((game() / "notes.txt").string(), "mine\n");
    expect_nothing_left_behind({"_pull fast-forward", call_line("_pull", "origin")});

    write_file((game() / "player.vt").string(), "extends Node\nvar speed = 20\n");
    git_in(game(), {"commit", "-q", "-am", "faster"});
    expect_nothing_left_behind({"_pull merge", call_line("_pull", "origin")});
}

// The disk stays full after a checkout's write failed: what cannot be put
// back is named, with the git command that brings it back.
TEST_F(DiskFaultTest, WhatCannotBePutBackIsNamedWithHowToGetItBack) {
    make_game();
    git_in(game(), {"checkout", "-q", "-b", "redrawn"});
    for (int i = 0; i < 3; ++i) {
        write_file((game() / "assets" / ("sprite" + std::to_string(i) + ".png")).string(),
                   "redrawn " + std::to_string(i));
    }
    git_in(game(), {"commit", "-q", "-am", "redrawn"});
    git_in(game(), {"checkout", "-q", "main"});
    const std::string before = state(game(), true);

    // Call 2 writes the first asset; from call 4 on, nothing can be written.
    const Session session = run_session(game(), call_line("_checkout_branch", "redrawn"), 4, true);
    ASSERT_TRUE(session.failure_reported()) << session.host.out;
    const std::string told = "Could not put everything back as it was before the failure (is the "
                             "disk full?). Not as they were: ";
    const size_t named = session.host.out.find(told);
    ASSERT_NE(named, std::string::npos) << session.host.out;
    const std::string how = ". Once there is room, get them back with git checkout --";
    const size_t command = session.host.out.find(how, named);
    ASSERT_NE(command, std::string::npos) << session.host.out;
    const std::string listed =
        session.host.out.substr(named + told.size(), command - named - told.size());
    const std::string paths = session.host.out.substr(
        command + how.size(), session.host.out.find("'.", command) + 1 - command - how.size());
    EXPECT_TRUE(fsck_clean(game()));
    EXPECT_THAT(locks_left(game()), ElementsAre());

    // Every file that differs is named, and the command brings them all back.
    std::vector<std::string> args = {"checkout", "--"};
    std::istringstream words(paths);
    for (std::string word; words >> word;) {
        args.push_back(word.substr(1, word.size() - 2));
    }
    ASSERT_GT(args.size(), 2u) << session.host.out;
    std::istringstream changed(git_in(game(), {"diff", "--name-only"}));
    for (std::string path; std::getline(changed, path);) {
        EXPECT_THAT(listed, HasSubstr("'" + path + "'"));
        EXPECT_THAT(args, Contains(path));
    }
    git_in(game(), args);
    EXPECT_EQ(state(game(), true), before);
}

} // namespace
} // namespace velto_test
