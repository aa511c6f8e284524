// The sanitizer build: a fault in our own code is reported, also in a program that a test starts
// with an environment of its own (it runs with the suite's sanitizer settings), and the system
// libraries' own code raises no report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <chrono>
#include <memory>

#include "base/process.hpp"
#include "base/test_support.hpp"

namespace {

using ::testing::HasSubstr;

#ifdef TARNWELL_SANITIZER_BUILD
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

// Started as the tests start the app: an environment of its own, with the suite's settings
// (here print_stacktrace=1, which this test's own environment holds).
TEST(SanitizerBuild, AVptrFaultOfOurOwnInAStartedProgramIsReportedWithTheSuitesSettings) {
  if (!kSanitizerBuild) GTEST_SKIP() << "only the sanitizer build checks for vptr faults";
  base::SpawnOptions o;
  o.argv = {VPTR_FAULT_PATH};
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  for (std::string& e : base::testing::sanitizer_env()) o.env->push_back(std::move(e));
  auto r = base::run_capture(o, std::nullopt, std::chrono::seconds(120));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_NE(r->status.code, 0);
  EXPECT_THAT(r->err, HasSubstr("runtime error: downcast of address"));
  EXPECT_THAT(r->err, HasSubstr("which does not point to an object of type 'Square'"));
  EXPECT_THAT(r->err, HasSubstr(" in main ")) << "the report carries the stack the suite's settings ask for";
  EXPECT_EQ(r->out, "") << "the fault ended the program";
}

// JavaScriptCore releases shared pointers of its own when a context ends, as the app's web views
// do when their pages go. This program is linked as the app is, with every symbol exported.
TEST(SanitizerBuild, AJavaScriptContextEndsWithoutAReport) {
  auto ours = std::make_shared<int>(7);  // the C++ library's shared pointer code, in this program too
  JSCContext* context = jsc_context_new();
  JSCValue* value = jsc_context_evaluate(context, "6 * 7", -1);
  EXPECT_EQ(jsc_value_to_int32(value), 42);
  g_object_unref(value);
  g_object_unref(context);
  EXPECT_EQ(*ours, 7);
}

}  // namespace
