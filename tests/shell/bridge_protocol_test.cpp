/*
 * Covers the text that crosses between the page and the shell in both directions. Incoming JSON
 * goes through parse_call, which yields an id, a command and arguments, or an error that carries
 * an id. Outgoing results and events become JavaScript calls built by settle_script and
 * emit_script, whose values must stay valid literals whatever text they hold.
 */
#include "shell/bridge_protocol.hpp"

#include <gtest/gtest.h>

namespace veldari::shell {
namespace {

using nlohmann::json;

TEST(ParseCall, ReadsIdCommandAndArguments) {
  auto call =
      parse_call(R"({"id": 7, "cmd": "process", "args": {"path": "/x", "recursive": true}})");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->id, 7u);
  EXPECT_EQ(call->cmd, "process");
  EXPECT_EQ(call->args, json({{"path", "/x"}, {"recursive", true}}));
}

// Both forms give an empty object rather than a JSON null, so a command can look up keys in args
// without first checking its type.
TEST(ParseCall, MissingOrNullArgumentsBecomeAnEmptyObject) {
  for (const char* text :
       {R"({"id": 1, "cmd": "showup"})", R"({"id": 1, "cmd": "showup", "args": null})"}) {
    auto call = parse_call(text);
    ASSERT_TRUE(call.has_value()) << text;
    EXPECT_TRUE(call->args.is_object());
    EXPECT_TRUE(call->args.empty());
  }
}

TEST(ParseCall, RefusesMessagesThatCannotBeAnswered) {
  // Without a positive integer id there is nobody to answer.
  for (const char* text : {"", "not json", "[1,2]", R"("text")", R"({"cmd": "showup"})",
                           R"({"id": 0, "cmd": "showup"})", R"({"id": -3, "cmd": "showup"})",
                           R"({"id": 1.5, "cmd": "showup"})", R"({"id": "1", "cmd": "showup"})"}) {
    auto call = parse_call(text);
    ASSERT_FALSE(call.has_value()) << text;
    // Valid ids start at 1, so 0 in the error marks a message with no one to reply to. The values
    // 1.5 and "1" end here too: ids are not rounded or converted from text.
    EXPECT_EQ(call.error().id, 0u) << text;
  }
}

// Here the id was readable, so the error keeps it (4) and the failure can be reported to the call
// that caused it. A command that is a number gets the same message as a missing one.
TEST(ParseCall, AnswersBadCommandOrArgumentsWithAnError) {
  struct Case {
    const char* text;
    const char* message;
  };
  for (const Case& c : {Case{R"({"id": 4})", "the message has no command name"},
                        Case{R"({"id": 4, "cmd": 12})", "the message has no command name"},
                        Case{R"({"id": 4, "cmd": "export", "args": [1]})",
                             "the arguments of export are not an object"}}) {
    auto call = parse_call(c.text);
    ASSERT_FALSE(call.has_value()) << c.text;
    EXPECT_EQ(call.error().id, 4u) << c.text;
    EXPECT_EQ(call.error().message, c.message);
  }
}

TEST(Scripts, SettleAndEmitCallThePageReceiver) {
  // The "window.__veldari &&" guard turns the script into a no-op while the page has not defined
  // its receiver.
  EXPECT_EQ(settle_script(3, true, nullptr),
            "window.__veldari && window.__veldari.settle(3, true, null);");
  EXPECT_EQ(settle_script(9, false, "Unknown export format"),
            "window.__veldari && window.__veldari.settle(9, false, \"Unknown export format\");");
  EXPECT_EQ(emit_script("file-drop", json{{"paths", {"/a b/\"q\""}}}),
            R"(window.__veldari && window.__veldari.emit("file-drop", {"paths":["/a b/\"q\""]});)");
}

TEST(Scripts, InvalidUtf8IsReplacedInsteadOfThrowing) {
  // 0xE9 opens a three-byte UTF-8 sequence, but "." follows, so the string is invalid. By default
  // nlohmann's dump throws on such input; the expected bytes EF BF BD are the replacement
  // character U+FFFD.
  const std::string bad = std::string("/photos/caf") + char(0xE9) + ".jpg";
  std::string script;
  ASSERT_NO_THROW(script = emit_script("file-drop", json{{"paths", {bad}}}));
  EXPECT_NE(script.find("caf\xEF\xBF\xBD.jpg"), std::string::npos) << script;
}

TEST(Scripts, TextCannotBreakOutOfTheCall) {
  // A name ending a string and starting code stays a string.
  const std::string script = emit_script("x\");alert(1);//", nullptr);
  EXPECT_EQ(script, R"(window.__veldari && window.__veldari.emit("x\");alert(1);//", null);)");
}

}  // namespace
}  // namespace veldari::shell
