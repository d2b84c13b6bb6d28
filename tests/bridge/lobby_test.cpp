// The real program with its embedded page against the local room server: the lobby starts with the
// program's version, connects through the bridge's TCP link, draws the server's room list, and
// draws it again after the server gained a room; a screenshot of the window is kept.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/program_shell.hpp"
#include "support/room_server.hpp"

namespace vexa {
namespace {

using nlohmann::json;

// Waits in the page until `condition` (an expression) holds, re-checking whenever the document
// changes; the page's answer is the expression's value.
json until_in_page(WebKitWebView* view, const std::string& condition) {
    const auto answer = testing::call_in_page(view, "const check = () => " + condition + R"(;
        if (!check()) {
          await new Promise((resolve) => new MutationObserver((_, observer) => {
            if (!check()) return;
            observer.disconnect();
            resolve();
          }).observe(document, {childList: true, characterData: true, subtree: true, attributes: true}));
        }
        return check();)");
    EXPECT_TRUE(answer.has_value()) << answer.error() << " waiting for " << condition;
    return answer.value_or(json());
}

json in_page(WebKitWebView* view, const std::string& body) {
    const auto answer = testing::call_in_page(view, body);
    EXPECT_TRUE(answer.has_value()) << answer.error() << " in " << body;
    return answer.value_or(json());
}

std::string room_card(const std::string& name) {
    return "[...document.querySelectorAll('#rooms .room-card strong')].some((s) => s.textContent === " + json(name).dump() +
           ")";
}

TEST(Lobby, StartsConnectsAndDrawsTheRoomList) {
    testing::RoomServer server({"--no-https"});
    const json binding = {{"id", "test.room-game"}, {"version", "1.0.0"}, {"release", std::string(64, 'a')}, {"protocol", "p"}};
    server.command({{"cmd", "seedRooms"}, {"count", 1}, {"namePrefix", "程序房间 "}, {"metadata", binding.dump()}});
    const std::filesystem::path config = std::getenv("VEXA_ROOM_CONFIG_DIR");
    std::ofstream(config / "settings.json") << json{{"host", server.host()}, {"port", server.port("tcp")}, {"transport", "TCP"}};

    // Never destroyed: the program's threads hold its state until the process ends.
    auto* program = new testing::ProgramShell();
    testing::wait_until_loaded(program->view);
    EXPECT_EQ(until_in_page(program->view, "document.getElementById('status').textContent.startsWith('已连接')"), true);
    EXPECT_TRUE(server.wait_for({{"event", "phase"}, {"phase", "confirmed"}}).has_value());
    EXPECT_EQ(in_page(program->view, "return document.getElementById('version').textContent;"), "维克萨房间 0.9.6");
    EXPECT_EQ(in_page(program->view, "return document.getElementById('download-app').hidden;"), true);

    // The room list goes out as a request over the link and comes back drawn.
    EXPECT_EQ(until_in_page(program->view, room_card("程序房间 1")), true);
    const auto mark = server.mark();
    server.command({{"cmd", "seedRooms"}, {"count", 1}, {"namePrefix", "又一间 "}, {"metadata", binding.dump()}});
    in_page(program->view, "document.getElementById('refresh').click();");
    EXPECT_EQ(until_in_page(program->view, room_card("又一间 1")), true);
    EXPECT_FALSE(server.matching({{"event", "frame"}, {"kind", 16}}, mark).empty()) << "a room list request";

    // What the display shows, for people to look at.
    const std::string path = VEXA_SCREENSHOT;
    std::filesystem::remove(path);
    const auto [taken, taken_text] = testing::run_program({"import", "-window", "root", path}, std::chrono::seconds(20));
    EXPECT_EQ(taken, 0) << taken_text;
}

}  // namespace
}  // namespace vexa
