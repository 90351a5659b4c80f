// The plug-in as the editor meets it: registration, calls by name, results.
#include "test_support.h"

#include <dlfcn.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>

namespace velto_test {
namespace {

class FrameTest : public PluginTest {};

// The editor's methods, in registration order.
const std::vector<std::string> editor_methods = {
    "_commit",
    "_get_modified_files_data",
    "_get_remotes",
    "_get_diff",
    "_get_vcs_name",
    "_initialize",
    "_shut_down",
    "_stage_file",
    "_discard_file",
    "_unstage_file",
    "_get_previous_commits",
    "_get_branch_list",
    "_create_branch",
    "_create_remote",
    "_get_current_branch_name",
    "_checkout_branch",
    "_fetch",
    "_pull",
    "_push",
    "_get_line_diff",
    "_set_credentials",
};

TEST_F(FrameTest, RegistersExactlyTheEditorsMethodsInOrder) {
    EXPECT_EQ(host().class_name(), "GitAPI");
    EXPECT_EQ(host().method_names(), editor_methods);
}

TEST_F(FrameTest, InternalMembersAreNotCallableByName) {
    for (const char* name : {"_parse_diff", "check_errors", "create_gitignore_and_gitattributes",
                             "create_initial_commit", "get_commit_date", "_init",
                             "_register_methods", "_get_vcs_names", ""}) {
        EXPECT_FALSE(call(name).called) << name;
    }
}

TEST_F(FrameTest, VcsNameAnswersBeforeInitializeAndAfterShutDown) {
    for (int round = 0; round < 2; ++round) {
        const CallResult name = call("_get_vcs_name");
        EXPECT_EQ(name.result, Value("Git"));
        EXPECT_TRUE(quiet(name));
        if (round == 0) {
            initialize();
            EXPECT_EQ(call("_shut_down").result, Value(true));
        }
    }
    // Extra arguments are not looked at.
    EXPECT_EQ(call("_get_vcs_name", {Value(1), Value("x")}).result, Value("Git"));
}

TEST_F(FrameTest, ResultsComeBackAsTheirTypes) {
    const CallResult init = initialize();
    EXPECT_EQ(init.result.type(), Value::Type::Bool);
    EXPECT_EQ(call("_get_vcs_name").result.type(), Value::Type::String);
    write("a.txt", "a\n");
    const CallResult stage = call("_stage_file", {Value("a.txt")});
    EXPECT_TRUE(stage.result.is_nil()) << describe(stage);
    EXPECT_EQ(call("_get_modified_files_data").result.type(), Value::Type::Array);
    EXPECT_EQ(call("_get_branch_list").result.type(), Value::Type::Array);
    EXPECT_EQ(call("_get_current_branch_name").result, Value("main"));
}

TEST_F(FrameTest, FewerArgumentsThanDeclaredAreRefused) {
    const struct {
        const char* method;
        std::vector<Value> args;
        const char* expected;
    } cases[] = {
        {"_initialize", {}, "GitAPI._initialize takes 1 argument, but the call gave 0."},
        {"_get_diff", {Value("HEAD")}, "GitAPI._get_diff takes 2 arguments, but the call gave 1."},
        {"_set_credentials",
         {Value("u"), Value("p")},
         "GitAPI._set_credentials takes 5 arguments, but the call gave 2."},
    };
    for (const auto& c : cases) {
        const CallResult refused = call(c.method, c.args);
        EXPECT_TRUE(refused.called);
        EXPECT_TRUE(refused.result.is_nil()) << c.method;
        ASSERT_EQ(refused.output.size(), 1u) << describe(refused);
        EXPECT_EQ(refused.output[0].kind, OutputLine::Kind::Error);
        EXPECT_EQ(refused.output[0].text, c.expected);
        EXPECT_EQ(refused.output[0].function, c.method);
        EXPECT_TRUE(refused.popups.empty());
    }
    EXPECT_FALSE(fs::exists(project())) << "a refused _initialize created the project";
}

TEST_F(FrameTest, ArgumentsAreConvertedToTheDeclaredTypes) {
    initialize();
    // A number where a path is declared is read as its text: no such file.
    const CallResult stage = call("_stage_file", {Value(123)});
    EXPECT_TRUE(reported(stage, "Could not add 123 to index"));
    // Text where an integer is declared reads as 0 (the commit area).
    const CallResult diff = call("_get_diff", {Value("no-such-revision"), Value("two")});
    EXPECT_TRUE(reported(diff, "Could not get object at no-such-revision"));
    // Nil where a String is declared is the empty string.
    const CallResult branch = call("_create_branch", {Value()});
    EXPECT_TRUE(reported(branch, "Could not create branch from HEAD"));
    EXPECT_EQ(git({"branch", "--list"}), "* main\n");
}

// The arguments a registered method declares, learnt from the binding's own
// refusal of a call without any (which runs nothing). Each is the integer 0,
// which every declared type takes: as "0", as 0 and as false.
std::vector<Value> declared_arguments(const CallResult& without_arguments,
                                      const std::string& method) {
    const std::regex refusal("GitAPI\\." + method +
                             " takes ([0-9]+) arguments?, but the call gave 0\\.");
    std::smatch count;
    if (without_arguments.output.size() != 1 ||
        !std::regex_match(without_arguments.output[0].text, count, refusal)) {
        return {};
    }
    return std::vector<Value>(std::stoul(count[1]), Value(0));
}

bool is_empty_result(const Value& result) {
    switch (result.type()) {
    case Value::Type::Nil:
        return true;
    case Value::Type::Bool:
        return !result.boolean();
    case Value::Type::String:
        return result.string().empty();
    case Value::Type::Array:
        return result.array().empty();
    default:
        return false;
    }
}

// The editor may call before the repository is open, or after it is shut:
// no method may reach libgit2 then. Every method the plug-in registers says
// so and gives its empty result, except the few that need no repository.
TEST_F(FrameTest, RepositoryMethodsBeforeInitializeAndAfterShutDown) {
    struct Answer {
        Value result;
        std::vector<std::string> output;
    };
    const std::map<std::string, Answer> without_repository = {
        {"_get_vcs_name", {Value("Git"), {}}},
        {"_shut_down",
         {Value(false), {"GitAPI: Could not shutdown Git Plugin. libgit2 is not running."}}},
        {"_set_credentials", {Value(), {}}},
    };
    const std::string message = "No repository is open. Version control must be initialized first.";
    const std::vector<std::string> methods = host().method_names();
    ASSERT_THAT(methods, Contains("_initialize"));
    for (int round = 0; round < 2; ++round) {
        for (const std::string& method : methods) {
            if (method == "_initialize") {
                continue; // the one that opens it
            }
            CallResult result = call(method);
            const std::vector<Value> args = declared_arguments(result, method);
            if (!args.empty()) {
                result = call(method, args);
            }
            const auto answer = without_repository.find(method);
            if (answer != without_repository.end()) {
                EXPECT_EQ(result.result, answer->second.result) << method;
                EXPECT_EQ(texts(result.output), answer->second.output) << method;
                continue;
            }
            EXPECT_TRUE(is_empty_result(result.result)) << method << describe(result);
            ASSERT_EQ(result.output.size(), 1u) << method << describe(result);
            EXPECT_EQ(result.output[0].kind, OutputLine::Kind::Error) << method;
            EXPECT_EQ(result.output[0].text, "GitAPI: " + message) << method;
            EXPECT_EQ(result.output[0].function, method);
            EXPECT_EQ(result.popups, std::vector<std::string>{message}) << method;
        }
        if (round == 0) {
            initialize();
            EXPECT_EQ(call("_shut_down").result, Value(true));
        }
    }
    EXPECT_EQ(git({"log", "--format=%s"}), "Initial commit\n") << "nothing was committed";
}

// A shutdown with nothing started must not unbalance libgit2's count, or no
// later start would work.
TEST_F(FrameTest, ShutDownWithoutInitializeIsRefusedAndHarmless) {
    const CallResult down = call("_shut_down");
    EXPECT_EQ(down.result, Value(false));
    ASSERT_EQ(down.output.size(), 1u) << describe(down);
    EXPECT_EQ(down.output[0].text,
              "GitAPI: Could not shutdown Git Plugin. libgit2 is not running.");
    const CallResult init = initialize();
    EXPECT_EQ(texts(init.output), std::vector<std::string>{"GitAPI: Created a Git repository in " +
                                                           project().string()});
    EXPECT_TRUE(init.popups.empty());
    EXPECT_EQ(git({"log", "--format=%s"}), "Initial commit\n");
    const CallResult clean = call("_shut_down");
    EXPECT_EQ(clean.result, Value(true));
    EXPECT_TRUE(quiet(clean));
}

// The library needs nothing of the host at link time: it loads into a
// program that defines none of the host's symbols, and names none of them.
TEST(PluginLibrary, HasNoUndefinedHostSymbol) {
    void* handle = dlopen(VELTO_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    EXPECT_NE(dlsym(handle, "velto_plugin_init"), nullptr);
    EXPECT_NE(dlsym(handle, "velto_plugin_nativescript_init"), nullptr);
    EXPECT_NE(dlsym(handle, "velto_plugin_terminate"), nullptr);
    EXPECT_NE(dlsym(handle, "velto_plugin_version"), nullptr);
    dlclose(handle);

    const CommandResult nm = run({"nm", "-D", "--undefined-only", VELTO_PLUGIN_PATH});
    ASSERT_EQ(nm.status, 0) << nm.err;
    EXPECT_THAT(nm.out, Not(HasSubstr("velto")));
    const CommandResult exported = run({"nm", "-D", "--defined-only", VELTO_PLUGIN_PATH});
    // "ADDRESS T NAME" for each function the library exports.
    std::vector<std::string> functions;
    std::istringstream lines(exported.out);
    for (std::string address, type, name; lines >> address >> type >> name;) {
        if (type == "T") {
            functions.push_back(name);
        }
    }
    EXPECT_THAT(functions, ::testing::UnorderedElementsAre(
                               "velto_plugin_init", "velto_plugin_nativescript_init",
                               "velto_plugin_terminate", "velto_plugin_version"));
}

} // namespace
} // namespace velto_test
