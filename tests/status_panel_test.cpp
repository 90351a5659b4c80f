/*
 * Runs the command-line host as a separate process on a prepared project and compares the text it
 * prints. Given a method name the host prints that method's result laid out for reading; given
 * none it prints the whole panel. Spacing, headings and the order of entries are part of what is
 * checked, so a change of layout has to be made here too.
 */
#include "test_support.h"

namespace velto_test {
namespace {

class StatusPanelTest : public ProjectTest {
protected:
    std::map<std::string, std::string> files() const override {
        return {{"a.txt", "alpha\n"}, {"b.txt", "beta\n"}, {"c.txt", "gamma\n"}};
    }
    std::string velto_host(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {VELTO_HOST_PATH, project().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const CommandResult result = run(argv);
        // A failed status is noted without ending the case, so the output is still returned and
        // compared.
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    }
    void change_a_bit_of_everything() {
        git({"branch", "feature"});
        write("a.txt", "staged\n");
        git({"add", "a.txt"});
        // The second write, after the add, puts a.txt in both areas at once.
        write("a.txt", "and again\n");
        git({"rm", "-q", "b.txt"});
        // The list does not pair the two sides of a rename: it shows c.txt as deleted and
        // moved.txt as new.
        git({"mv", "c.txt", "moved.txt"});
        write("new folder/n.txt", "n\n");
    }
};

TEST_F(StatusPanelTest, StatusListLaidOutByArea) {
    change_a_bit_of_everything();
    EXPECT_EQ(velto_host({"_get_modified_files_data"}), "Staged changes:\n"
                                                        "  modified:    a.txt\n"
                                                        "  deleted:     b.txt\n"
                                                        "  deleted:     c.txt\n"
                                                        "  new:         moved.txt\n"
                                                        "Unstaged changes:\n"
                                                        "  modified:    a.txt\n"
                                                        "  new:         new folder/n.txt\n");
}

TEST_F(StatusPanelTest, PanelShowsBranchesAboveTheStatus) {
    change_a_bit_of_everything();
    const std::string panel = velto_host({});
    const std::string top = "Git repository at " + project().string() +
                            "\n"
                            "On branch main\n"
                            "Local branches:\n"
                            "* main\n"
                            "  feature\n"
                            "Staged changes:\n"
                            "  modified:    a.txt\n"
                            "  deleted:     b.txt\n"
                            "  deleted:     c.txt\n"
                            "  new:         moved.txt\n"
                            "Unstaged changes:\n"
                            "  modified:    a.txt\n"
                            "  new:         new folder/n.txt\n";
    // Only the part up to the status is compared word for word; of what follows, just the heading
    // of the commits is looked for.
    EXPECT_THAT(panel, StartsWith(top));
    EXPECT_THAT(panel.substr(top.size()), HasSubstr("Last commits:"));
}

TEST_F(StatusPanelTest, CleanTreeAndOtherChangeNames) {
    EXPECT_EQ(velto_host({"_get_modified_files_data"}),
              "Staged changes:\n  (none)\nUnstaged changes:\n  (none)\n");
    git({"checkout", "-q", "-b", "other"});
    write("b.txt", "theirs\n");
    git_commit_all("theirs");
    git({"checkout", "-q", "main"});
    write("b.txt", "ours\n");
    git_commit_all("ours");
    // Both branches changed b.txt from the same base, so the merge stops with a conflict and a
    // failing status, which is expected here.
    git_status({"merge", "-q", "other"});
    fs::remove(project() / "a.txt");
    // A symbolic link in place of a regular file is a change of type, not of content, and has its
    // own word in the list.
    fs::create_symlink("b.txt", project() / "a.txt");
    EXPECT_EQ(velto_host({"_get_modified_files_data"}), "Staged changes:\n  (none)\n"
                                                        "Unstaged changes:\n"
                                                        "  type change: a.txt\n"
                                                        "  unmerged:    b.txt\n");
}

TEST_F(StatusPanelTest, DetachedHeadInTheBranchList) {
    git({"checkout", "-q", "--detach"});
    // With HEAD detached no branch gets the star; a line in brackets takes its place above the
    // branches.
    EXPECT_EQ(velto_host({"_get_branch_list"}), "  (HEAD is on no local branch)\n  main\n");
}

} // namespace
} // namespace velto_test
