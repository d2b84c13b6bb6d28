/*
 * Checks the script text built for an event and where the sink delivers it. The detail must be
 * compact JSON with byte-ordered keys, escapes, non-finite numbers as null and invalid bytes
 * replaced. Delivery goes only to the window named "main", and events are dropped while no such
 * window exists.
 */
#include "main/page_events.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/fake_web_shell.hpp"

namespace vexa::main {
namespace {

using nlohmann::json;

// Each pair is an event and the exact detail text expected; the last case puts a lone invalid
// UTF-8 byte in a value, which must come out replaced rather than throwing.
TEST(PageEvents, ScriptCarriesCompactJsonWithSortedKeys) {
    const std::pair<json, std::string> cases[] = {
        {{{"type", "foreground"}}, R"({"type":"foreground"})"},
        {{{"type", "nativeFailure"}, {"message", "原生组件已退出"}, {"componentSession", "s"}},
         R"({"componentSession":"s","message":"原生组件已退出","type":"nativeFailure"})"},
        {{{"type", "packet"}, {"data", "a\"b\\c\nd"}}, R"({"data":"a\"b\\c\nd","type":"packet"})"},
        {{{"type", "peer"}, {"latency", std::numeric_limits<double>::infinity()}, {"loss", std::nan("")}},
         R"({"latency":null,"loss":null,"type":"peer"})"},
        {{{"type", "udpLocal"}, {"candidates", {{{"port", 5}, {"ip", "10.0.0.2"}}}}},
         R"({"candidates":[{"ip":"10.0.0.2","port":5}],"type":"udpLocal"})"},
        {{{"type", "x"}, {"bad", "\xff"}}, "{\"bad\":\"\xEF\xBF\xBD\",\"type\":\"x\"}"},
    };
    for (const auto& [event, detail] : cases)
        EXPECT_EQ(page_event_script(event), "window.dispatchEvent(new CustomEvent('native-room',{detail:" + detail + "}));");
}

TEST(PageEvents, GoToTheMainWindowOnlyAndAreDroppedWithoutIt) {
    auto shell = std::make_shared<platform::FakeWebShell>();
    PageEventSink sink(shell);
    sink.push({{"type", "background"}});  // before the window exists: dropped, no failure
    auto other = shell->add_window("other");
    auto main = shell->add_window("main");
    sink.push({{"type", "foreground"}});
    EXPECT_EQ(main->scripts().size(), 1u);
    EXPECT_TRUE(other->scripts().empty());
    shell->remove_window("main");
    sink.push({{"type", "foreground"}});
    // Once the main window is gone the push is dropped, so its script count stays at one.
    EXPECT_EQ(main->scripts().size(), 1u);
}

}  // namespace
}  // namespace vexa::main
