#include "test_support.h"

namespace velto_test {
namespace {

class FrameTest : public PluginTest {};

TEST_F(FrameTest, VcsNameAnswersBeforeInitialize) {
    const CallResult name = call("_get_vcs_name");
    EXPECT_EQ(name.result, Value("Git"));
    EXPECT_TRUE(quiet(name));
}

} // namespace
} // namespace velto_test
