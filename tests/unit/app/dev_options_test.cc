// ruda dev's command line: the plug-in runs isolated unless --in-process says otherwise.

#include "app/dev_options.h"

#include <gtest/gtest.h>

namespace ruda::app {
namespace {

// Checks ParseDevOptions: a lone plug-in path gives isolated, quiet options with no script. Flags
// may appear in any order around the path. Each misuse returns no options and writes a specific
// message into the problem string.
TEST(DevOptionsTest, IsolatedByDefaultAndInProcessOnRequest) {
  std::string problem;
  std::optional<DevOptions> options = ParseDevOptions({"echo.so"}, &problem);
  ASSERT_TRUE(options.has_value()) << problem;
  EXPECT_EQ(options->plugin_file, "echo.so");
  EXPECT_TRUE(options->isolated);
  EXPECT_FALSE(options->verbose);
  EXPECT_EQ(options->script_file, "");

  // The flag may stand anywhere among the others.
  options =
      ParseDevOptions({"--in-process", "echo.so", "--script", "s.txt", "--verbose"}, &problem);
  ASSERT_TRUE(options.has_value()) << problem;
  // Only --in-process turns isolation off; --isolated itself is rejected below as an unexpected
  // argument.
  EXPECT_FALSE(options->isolated);
  EXPECT_TRUE(options->verbose);
  EXPECT_EQ(options->script_file, "s.txt");
  EXPECT_EQ(options->plugin_file, "echo.so");
}

TEST(DevOptionsTest, MisuseSaysWhat) {
  const struct {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{}, "missing PLUGIN.so"},
      {{"--in-process"}, "missing PLUGIN.so"},
      {{"echo.so", "--script"}, "missing FILE after --script"},
      {{"echo.so", "--isolated"}, "unexpected argument '--isolated'"},
      {{"echo.so", "other.so"}, "unexpected argument 'other.so'"},
  };
  // Each case gets a fresh problem string, so a message left by an earlier case cannot make a
  // later one pass.
  for (const auto& c : cases) {
    std::string problem;
    EXPECT_FALSE(ParseDevOptions(c.args, &problem).has_value());
    EXPECT_EQ(problem, c.problem);
  }
}

}  // namespace
}  // namespace ruda::app
