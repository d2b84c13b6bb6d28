// The real program's shell and page with the project's test component in the local room server's
// market folder: page script downloads it with "extensionPrepare", starts it with
// "extensionActivate", calls it with "extensionCall", hears its events and ends it with
// "extensionClose".
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/process_probe.hpp"
#include "platform/temp_dir.hpp"
#include "support/program_shell.hpp"
#include "support/room_server.hpp"
#include "wire/sha256.hpp"

namespace vexa {
namespace {

using nlohmann::json;

// Fixed 32-character ids used in the scope sent with the echo call.
const std::string ROOM = "0123456789abcdef0123456789abcdef";
const std::string ALICE = "a0000000000000000000000000000001";

// Reads the whole file as raw bytes.
std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The market with the component, the server and the program, once for the whole process.
struct World {
    // Members initialise in declaration order, so component and its hash are ready before market,
    // and market before server.
    std::string component = file_bytes(VEXA_TEST_COMPONENT);
    std::string sha256 = wire::sha256_hex(wire::bytes_of(component));
    platform::TempDir market;
    // The lambda writes the component into the market folder before the server starts and hands it
    // that folder's path.
    vexa::testing::RoomServer server{{"--market", [this] {
                                          std::ofstream(market / "component.exe", std::ios::binary) << component;
                                          return market.path().string();
                                      }(),
                                      "--no-https"}};
    // Built from the server's own HTTP port, so it can only come after server.
    std::string base = "http://127.0.0.1:" + std::to_string(server.port("http")) + "/plugins/";
    vexa::testing::ProgramShell* program = nullptr;

    // The program starts only once the server is up. The listener keeps every native-room event
    // that carries a componentSession in the page's heard array, which the tests read and clear.
    World() {
        program = vexa::testing::start_quiet_program();
        in_page("window.heard = []; addEventListener('native-room', (e) => {"
                " if (e.detail.componentSession !== undefined) heard.push(e.detail); });");
    }
    json in_page(const std::string& body) const {
        const auto answer = vexa::testing::call_in_page(program->view, body);
        // Only the first 200 characters of the script go into the failure message.
        EXPECT_TRUE(answer.has_value()) << answer.error() << " in " << body.substr(0, 200);
        return answer.value_or(json());
    }
    // The component's record as the release names it, its address added as the page does.
    std::string descriptor() const {
        // Hash and size come from the actual component bytes. Only these five methods are
        // exported; the tests rely on any other name, such as pad, being refused.
        return json{{"api", 1},
                    {"kind", "exe"},
                    {"sha256", sha256},
                    {"size", component.size()},
                    {"exports", {{"echo", "room"}, {"fail", "room"}, {"lines", "room"}, {"env", "room"}, {"exit", "room"}}},
                    {"url", base + "component.exe"}}
            .dump();
    }
    // What the component does at its start, in its data folder under the program's configuration.
    void behave(const json& behaviour) const {
        // Each test rewrites this file before starting the component, since the folder persists
        // for the whole process.
        const auto folder = std::filesystem::path(std::getenv("VEXA_ROOM_CONFIG_DIR")) / "component-data" / sha256;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "behaviour.json") << behaviour.dump();
    }
    // Prepares and starts the component; its session.
    std::string start() const {
        // json(descriptor()).dump() turns the descriptor text into a quoted script string, so the
        // page passes a string, not an object.
        const json started = in_page("const d = " + json(descriptor()).dump() +
                                     "; const prepared = await RedoviZaza.extensionPrepare(d);"
                                     " const activated = await RedoviZaza.extensionActivate(d);"
                                     " return {prepared, activated};");
        // The prepare answer is compared as JSON text, not as an object.
        EXPECT_EQ(started["prepared"], R"({"ready":true})");
        EXPECT_EQ(started["activated"].value("ready", false), true);
        // An empty session means activation gave none; the caller checks for that.
        return started["activated"].value("session", "");
    }
};

// Never destroyed: the program's threads hold its state until the process ends.
World& world() {
    // One World for every test in the process, so each test resets the behaviour and, where it
    // matters, heard.
    static World* made = new World();
    return *made;
}

TEST(NativeComponentsInTheProgram, ThePageStartsCallsHearsAndClosesTheComponent) {
    auto& w = world();
    w.behave(json::object());
    const std::string session = w.start();
    ASSERT_FALSE(session.empty());
    const json scope{{"roomId", ROOM}, {"members", {ALICE}}, {"selfId", ALICE}, {"viewport", {{"width", 800}}}};
    // The lines call receives a one-element array holding this event's JSON text, quoted twice to
    // survive the script, and the component turns it into the hello event heard below.
    const json event_line{{"event", "native"}, {"value", {{"type", "hello"}, {"text", "你好 \"quoted\"\n"}}}};
    const json r = w.in_page(
        "const call = (request) => RedoviZaza.extensionCall(JSON.stringify(request)).then("
        "  (value) => ({value}), (error) => ({error}));"
        " const echoed = await call({method: 'echo', args: [1, 'two'], scope: " + scope.dump() + "});"
        " const failed = await call({method: 'fail', args: ['不行']});"
        " const hidden = await call({method: 'pad', args: [10]});"
        " await call({method: 'lines', args: [[" + json(event_line.dump()).dump() + "]]});"
        " const env = (await call({method: 'env'})).value;"
        " const closed = await RedoviZaza.extensionClose();"
        " const after = await call({method: 'echo'});"
        " return {echoed, failed, hidden, closed, after, env, heard};");
    // The echo answer returns the arguments and the scope unchanged, with id 1.
    EXPECT_EQ(r["echoed"], (json{{"value", {{"args", {1, "two"}}, {"id", 1}, {"scope", scope}}}}));
    EXPECT_EQ(r["failed"], (json{{"error", "不行"}}));
    // pad is missing from the descriptor's exports, so the call is refused even though the
    // component is running.
    EXPECT_EQ(r["hidden"], (json{{"error", "未公开的组件接口"}}));
    EXPECT_EQ(r["closed"], true);
    // Once closed, calls are rejected rather than sent.
    EXPECT_EQ(r["after"], (json{{"error", "原生组件尚未启动"}}));
    // The program's environment reaches it only in part.
    EXPECT_TRUE(r["env"].contains("HOME"));
    EXPECT_TRUE(r["env"].contains("DISPLAY"));
    EXPECT_FALSE(r["env"].contains("PATH"));
    EXPECT_FALSE(r["env"].contains("VEXA_ROOM_CONFIG_DIR"));

    json start;
    json hello;
    // Every event heard must belong to this session, and closing on request must never be reported
    // as a failure.
    for (const auto& e : r["heard"]) {
        EXPECT_EQ(e["componentSession"], session) << e.dump();
        EXPECT_NE(e["type"], "nativeFailure") << "a closed component is not a failure";
        if (e["type"] == "start") start = e;
        if (e["type"] == "hello") hello = e;
    }
    EXPECT_EQ(hello, (json{{"componentSession", session}, {"text", "你好 \"quoted\"\n"}, {"type", "hello"}}));
    const auto config = std::filesystem::path(std::getenv("VEXA_ROOM_CONFIG_DIR"));
    EXPECT_EQ(start["message"]["directory"], (config / "component-data" / w.sha256).string());
    // parent must be a positive number.
    EXPECT_GT(start["message"]["parent"].get<std::int64_t>(), 0) << "the main window's X11 id";
    EXPECT_EQ(start["message"]["scale"], 1.0);
    // Polls until the component's process is gone after the close.
    EXPECT_TRUE(platform::eventually([&] { return !platform::process_alive(start["pid"].get<pid_t>()); }));
}

TEST(NativeComponentsInTheProgram, AComponentThatEndsByItselfIsReportedToThePageOnce) {
    auto& w = world();
    w.behave(json::object());
    // Clears events left by the previous test in the shared page.
    w.in_page("heard.length = 0;");
    const std::string session = w.start();
    // The exit call is rejected once the component ends. The script then polls every 20 ms until
    // the failure event arrives, and closing afterwards still succeeds.
    const json r = w.in_page(
        "const ended = await RedoviZaza.extensionCall(JSON.stringify({method: 'exit', args: [0]})).catch((e) => e);"
        " while (!heard.some((e) => e.type === 'nativeFailure')) await new Promise((r) => setTimeout(r, 20));"
        " const closed = await RedoviZaza.extensionClose();"
        " return {ended, closed, failures: heard.filter((e) => e.type === 'nativeFailure')};");
    EXPECT_EQ(r["ended"], "原生组件已退出");
    EXPECT_EQ(r["closed"], true);
    // Exactly one failure event, for this session only.
    EXPECT_EQ(r["failures"], json::array({{{"componentSession", session},
                                           {"message", "原生组件已退出，请离开后重新进入插件"},
                                           {"type", "nativeFailure"}}}));
}

TEST(NativeComponentsInTheProgram, AComponentThatNeverGetsReadyIsRefused) {
    auto& w = world();
    // With ready set to exit, the component exits before reporting ready, and activation is
    // rejected.
    w.behave({{"ready", "exit"}});
    const json r = w.in_page("return await RedoviZaza.extensionActivate(" + json(w.descriptor()).dump() + ").catch((e) => e);");
    EXPECT_EQ(r, "原生组件未能就绪");
    // Restores the default behaviour so a later start in the shared world works.
    w.behave(json::object());
}

}  // namespace
}  // namespace vexa
