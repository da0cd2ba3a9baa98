// The plugins' common base: which command runs, where, and what the page
// gets back when it does not run or fails.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "common/plugin_base.hpp"
#include "common/plugin_support.hpp"
#include "plugin_test_support.hpp"

namespace {

using okno::CommandAnswer;
using okno::Json;
using okno::plugins::PluginBase;
using okno::plugins::Refusal;
using plugin_test::args;
using plugin_test::call;
using plugin_test::refusal;

// Answers with the thread it ran on; the others fail.
class Demo final : public PluginBase {
 public:
  Demo()
      : PluginBase(
            "demo",
            {{"here", Runs::Inline, &where},
             {"away", Runs::OnWorker, &where},
             {"refuse", Runs::OnWorker, [](auto&, auto&) -> CommandAnswer { throw Refusal("no, thanks"); }},
             {"throw", Runs::Inline, [](auto&, auto&) -> CommandAnswer { throw std::runtime_error("boom"); }},
             {"garble", Runs::Inline, [](auto&, auto&) -> CommandAnswer { throw Refusal("bad \xff"); }},
             {"later", Runs::Inline, &later},
             {"later-refuse", Runs::OnWorker,
              [](okno::PluginHost&, const okno::CommandCall&, okno::Responder) {
                throw Refusal("not now");
              }}}) {}

 private:
  static CommandAnswer where(okno::PluginHost&, const okno::CommandCall&) {
    return CommandAnswer::ok(std::this_thread::get_id() == mainThread ? "main" : "worker");
  }
  // Answers twice from a thread of its own, the second time too late.
  static void later(okno::PluginHost&, const okno::CommandCall&, okno::Responder respond) {
    std::thread([respond] {
      respond(CommandAnswer::refuse("later \xff"));
      respond(CommandAnswer::ok("again"));
    }).detach();
  }

 public:
  static inline std::thread::id mainThread = std::this_thread::get_id();
};

TEST(PluginBase, RunsEachCommandWhereItsEntrySays) {
  okno::TaskRuntime runtime(2);
  okno::PluginHost host{&runtime, nullptr, "org.tikora.app"};
  Demo demo;
  EXPECT_EQ(demo.name(), "demo");
  EXPECT_TRUE(demo.setup(host).ok());
  EXPECT_EQ(plugin_test::value(call(demo, "here", args(Json::object()))), "main");
  EXPECT_EQ(plugin_test::value(call(demo, "away", args(Json::object()))), "worker");
}

TEST(PluginBase, RefusesUnknownCommandsCallsBeforeSetupAndFailures) {
  okno::TaskRuntime runtime(2);
  okno::PluginHost host{&runtime, nullptr, "org.tikora.app"};
  Demo demo;
  EXPECT_EQ(refusal(call(demo, "here", args(Json::object()))), "plugin demo is not set up");
  EXPECT_TRUE(demo.setup(host).ok());
  struct Case {
    const char* command;
    std::string refusal;
  };
  const Case cases[] = {
      {"elsewhere", "command plugin:demo|elsewhere is not implemented"},
      {"refuse", "no, thanks"},
      {"throw", "internal error: boom"},
      {"garble", "bad \xEF\xBF\xBD"},   // refusal texts reach the page as valid UTF-8
      {"later", "later \xEF\xBF\xBD"},  // also when a handler answers later, and only once
      {"later-refuse", "not now"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusal(call(demo, c.command, args(Json::object()))), c.refusal) << c.command;
}

}  // namespace
