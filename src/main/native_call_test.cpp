/*
 * Tests the caller gate, the exact method names, the argument readers, and route_invoke as the web
 * view calls it. Calls go through run_call and TestState, whose default window and TEST_TOKEN pass
 * the gate. route drives route_invoke on its own io_context and collects the parsed replies.
 */
#include "main/native_call.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "main/bridge_texts.hpp"
#include "main/fake_services.hpp"

namespace vexa::main {
namespace {

using nlohmann::json;

// Every case changes one thing from a passing call. Each one must give CALLER_REFUSED, the same
// text whichever check failed.
TEST(CallerGate, RefusesEveryWrongCallerWithOneText) {
    struct Case {
        const char* name;
        std::string token;
        std::string label = "main";
        std::string url = "vexa://localhost/index.html";
    };
    std::string one_off(TEST_TOKEN);
    // Sets the character at index 10 to A, or to B if it already was A, so the copy always differs
    // in exactly one place.
    one_off[10] = one_off[10] == 'A' ? 'B' : 'A';
    // The shorter case keeps 43 characters, dropping the token's last one. The last two cases give
    // the main window an http address and an empty address.
    const Case cases[] = {
        {"one character differs", one_off},
        {"shorter", std::string(TEST_TOKEN.substr(0, 43))},
        {"longer", std::string(TEST_TOKEN) + "A"},
        {"empty", ""},
        {"other window", std::string(TEST_TOKEN), "settings"},
        {"other origin", std::string(TEST_TOKEN), "main", "https://example.com/"},
        {"shell's http form", std::string(TEST_TOKEN), "main", "http://vexa.localhost/"},
        {"no document", std::string(TEST_TOKEN), "main", ""},
    };
    for (const auto& c : cases) {
        TestState t;
        auto caller = std::make_shared<platform::FakeWebWindow>(c.label, c.url);
        // An unknown method too: the gate answers before the name is looked at.
        for (const char* method : {"roomActive", "noSuchMethod"}) {
            const auto result = run_call(t, method, json::array(), c.token, caller);
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), CALLER_REFUSED) << c.name << " " << method;
        }
    }
}

TEST(CallerGate, PassesOurPageOnAnyPort) {
    // A port after localhost, or a fragment, still counts as the app page.
    for (const char* url : {"vexa://localhost/index.html", "vexa://localhost:5173/#x"}) {
        TestState t;
        t.window->set_url(url);
        EXPECT_EQ(run_call(t, "roomActive"), json(true)) << url;
    }
}

TEST(Dispatch, NamesAreExact) {
    EXPECT_EQ(method_of("send"), Method::send);
    EXPECT_EQ(method_of("extensionActivate"), Method::extensionActivate);
    // A change of case, a trailing space and the empty name all miss.
    EXPECT_EQ(method_of("Send"), std::nullopt);
    EXPECT_EQ(method_of("send "), std::nullopt);
    EXPECT_EQ(method_of(""), std::nullopt);
    TestState t;
    // Through run_call the token is valid, so the wrong-case name reaches the lookup and gives
    // UNKNOWN_METHOD, not the refusal.
    EXPECT_EQ(run_call(t, "Send").error(), UNKNOWN_METHOD);
}

TEST(ArgumentReaders, StringAndJson) {
    const json one = json::array({"x"});
    EXPECT_EQ(arg_string(one, 0).value(), "x");
    // An index past the end and a non-string element both give ARG_INVALID.
    EXPECT_EQ(arg_string(one, 1).error(), ARG_INVALID);
    EXPECT_EQ(arg_string(json::array({1}), 0).error(), ARG_INVALID);

    // arg_json reads the first argument as JSON text, and surrounding spaces are allowed. Trailing
    // text or an empty string gives ARG_FORMAT_INVALID; a non-string or missing argument gives
    // ARG_INVALID.
    EXPECT_EQ(arg_json(json::array({" {} "})).value(), json::object());
    EXPECT_EQ(arg_json(json::array({"[1,2]"})).value(), json::array({1, 2}));
    EXPECT_EQ(arg_json(json::array({"{} x"})).error(), ARG_FORMAT_INVALID);
    EXPECT_EQ(arg_json(json::array({""})).error(), ARG_FORMAT_INVALID);
    EXPECT_EQ(arg_json(json::array({5})).error(), ARG_INVALID);
    EXPECT_EQ(arg_json(json::array()).error(), ARG_INVALID);
}

// The command handler as the web view calls it; replies collected as text.
struct Routed {
    bool handled;
    std::vector<json> replies;
};

// io.run returns once the detached task has finished, so every reply is collected before route
// returns. The vector sits behind a shared_ptr because the callback is copied into the task.
// Passing with_state false hands route_invoke a null state.
Routed route(TestState& t, std::string message, std::shared_ptr<platform::WebWindow> window, bool with_state = true) {
    boost::asio::io_context io;
    auto replies = std::make_shared<std::vector<json>>();
    Invocation invocation{std::move(message), std::move(window),
                          [replies](std::string text) { replies->push_back(json::parse(text)); }};
    const bool handled = route_invoke(invocation, with_state ? t.state : nullptr, io.get_executor());
    io.run();
    return {handled, *replies};
}

// Every message carries id 7, which the replies must echo.
std::string message(json payload, std::string command = "native_call") {
    return json{{"id", 7}, {"command", command}, {"payload", payload}}.dump();
}

TEST(RouteInvoke, AnswersOnlyNativeCall) {
    TestState t;
    const json payload = {{"method", "roomActive"}, {"args", json::array()}, {"token", TEST_TOKEN}};
    auto ok = route(t, message(payload), t.window);
    EXPECT_TRUE(ok.handled);
    ASSERT_EQ(ok.replies.size(), 1u);
    EXPECT_EQ(ok.replies[0], (json{{"id", 7}, {"ok", true}, {"value", true}}));

    // Another command, unparsable text and a JSON array are all declined before any task starts,
    // so they get no reply.
    EXPECT_FALSE(route(t, message(payload, "other"), t.window).handled);
    EXPECT_FALSE(route(t, "not json", t.window).handled);
    EXPECT_FALSE(route(t, "[]", t.window).handled);
}

TEST(RouteInvoke, ExtractionFailuresRejectWithoutRunningTheCall) {
    TestState t;
    const json good = {{"method", "checkUpdate"}, {"args", json::array()}, {"token", TEST_TOKEN}};
    const std::pair<const char*, json> broken[] = {
        {"method not a string", {{"method", 1}, {"args", json::array()}, {"token", TEST_TOKEN}}},
        {"args not an array", {{"method", "checkUpdate"}, {"args", json::object()}, {"token", TEST_TOKEN}}},
        {"no token", {{"method", "checkUpdate"}, {"args", json::array()}}},
        {"payload not an object", json::array()},
    };
    // Each broken payload still gets exactly one reply, a failed one, because extraction errors
    // are answered rather than dropped.
    for (const auto& [name, payload] : broken) {
        auto routed = route(t, message(payload), t.window);
        ASSERT_EQ(routed.replies.size(), 1u) << name;
        EXPECT_EQ(routed.replies[0]["ok"], false) << name;
    }
    auto no_window = route(t, message(good), nullptr);
    EXPECT_EQ(no_window.replies.at(0)["ok"], false);
    auto no_state = route(t, message(good), t.window, false);
    EXPECT_EQ(no_state.replies.at(0)["ok"], false);
    // The event sink stays empty, showing that none of these reached a method body.
    EXPECT_TRUE(t.events->events().empty()) << "no call body ran";
}

TEST(RouteInvoke, ErrorsTravelAsBareText) {
    TestState t;
    auto routed = route(t, message({{"method", "nope"}, {"args", json::array()}, {"token", TEST_TOKEN}}), t.window);
    // The reply holds the bare UNKNOWN_METHOD text under error, beside id and ok, with no value
    // key.
    EXPECT_EQ(routed.replies.at(0), (json{{"error", UNKNOWN_METHOD}, {"id", 7}, {"ok", false}}));
}

}  // namespace
}  // namespace vexa::main
