// The real program's shell and page with the local room server's market folder: page script calls
// the save, fetch and download methods of the bridge and reads the "pluginDownload" events, also
// while market fetches hang on a server that never answers; the last test ends the program's loop.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/loopback_http_server.hpp"
#include "platform/temp_dir.hpp"
#include "support/program_shell.hpp"
#include "support/room_server.hpp"
#include "wire/sha256.hpp"

namespace vexa {
namespace {

using nlohmann::json;

std::string hex_sha256(std::string_view bytes) { return wire::sha256_hex(wire::bytes_of(bytes)); }

// A file in the market folder and the record the page passes for it.
struct MarketFile {
    std::string name;
    std::string bytes;
    json record(const std::string& base) const {
        return {{"url", base + name}, {"sha256", hex_sha256(bytes)}, {"size", bytes.size()}};
    }
};

const MarketFile PACKAGE{"package.json", R"({"id":"chess","entry":"main.js"})"};
const MarketFile COMPONENT{"component.exe", std::string(300000, 'c')};

// A market server that takes connections and never answers on them; they stay open until it
// goes, and then the fetches waiting on them end at once.
class SilentServer {
public:
    SilentServer() {
        const auto [listener, port] = platform::listen_on_loopback(64);
        listener_ = listener;
        url_ = "http://127.0.0.1:" + std::to_string(port) + "/plugins/catalog.json";
        thread_ = std::thread([this] {
            for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                std::lock_guard lock(mutex_);
                held_.push_back(fd);
            }
        });
    }
    ~SilentServer() {
        ::shutdown(listener_, SHUT_RDWR);  // wakes the thread from accept
        thread_.join();
        ::close(listener_);
        for (const int fd : held_) ::close(fd);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    const std::string& url() const { return url_; }
    std::size_t taken() const {
        std::lock_guard lock(mutex_);
        return held_.size();
    }

private:
    int listener_ = -1;
    std::string url_;
    mutable std::mutex mutex_;
    std::vector<int> held_;
    std::thread thread_;
};

// More fetches than the program has threads for any other waiting work.
constexpr int HANGING_FETCHES = 12;

// The market, the server and the program, once for the whole process: a process holds one program.
struct World {
    platform::TempDir market;
    vexa::testing::RoomServer server{{"--market", [this] {
                                          for (const auto* file : {&PACKAGE, &COMPONENT})
                                              std::ofstream(market / file->name, std::ios::binary) << file->bytes;
                                          std::ofstream(market / "catalog.json") << R"({"plugins":[]})";
                                          return market.path().string();
                                      }(),
                                      "--no-https"}};
    std::string base = "http://127.0.0.1:" + std::to_string(server.port("http")) + "/plugins/";
    vexa::testing::ProgramShell* program = nullptr;

    // Starts fetches from the silent server that note in `hung` how they ended, and waits until
    // the server has taken one of them.
    void start_hanging_fetches(const SilentServer& silent) const {
        in_page("const ended = window.hung = []; for (let i = 0; i < " + std::to_string(HANGING_FETCHES) + "; i++)"
                " RedoviZaza.marketFetch(" + json(silent.url()).dump() + ", 1000)"
                ".then((v) => { ended.push({value: v}); }, (e) => { ended.push({error: String(e)}); }); return true;");
        ASSERT_TRUE(vexa::testing::pump_until([&] { return silent.taken() > 0; }, std::chrono::minutes(1), true));
    }
    // How those fetches ended, so far.
    json fetches_ended() const { return in_page("return hung;"); }

    World() {
        // The page's own room client keeps to itself while the suite drives the services.
        program = vexa::testing::start_quiet_program();
        in_page("window.downloads = []; addEventListener('native-room', (e) => {"
                " if (e.detail.type === 'pluginDownload') downloads.push(e.detail); });");
    }
    json in_page(const std::string& body) const {
        const auto answer = vexa::testing::call_in_page(program->view, body);
        EXPECT_TRUE(answer.has_value()) << answer.error() << " in " << body.substr(0, 200);
        return answer.value_or(json());
    }
};

// Never destroyed: the program's threads hold its state until the process ends.
World& world() {
    static World* made = new World();
    return *made;
}

TEST(PluginServices, SaveCallsIssuedTogetherSettleInOrder) {
    const json r = world().in_page(R"(
        const settled = [];
        const track = (name, promise) => promise.then(
            (value) => { settled.push({name, value}); }, (error) => { settled.push({name, error}); });
        await Promise.all([
            track('write', RedoviZaza.secureWrite('chess', '{"moves":["e4"]}')),
            track('read', RedoviZaza.secureRead('chess')),
            track('bad write', RedoviZaza.secureWrite('chess', '[]')),
            track('read again', RedoviZaza.secureRead('chess')),
            track('delete', RedoviZaza.secureWrite('chess', null)),
            track('read after delete', RedoviZaza.secureRead('chess')),
            track('bad name', RedoviZaza.secureRead('a/b')),
        ]);
        return settled;)");
    EXPECT_EQ(r, json::parse(R"([
        {"name":"write","value":true},
        {"name":"read","value":"{\"moves\":[\"e4\"]}"},
        {"name":"bad write","error":"插件存档格式无效"},
        {"name":"read again","value":"{\"moves\":[\"e4\"]}"},
        {"name":"delete","value":true},
        {"name":"read after delete","value":null},
        {"name":"bad name","error":"存储命名空间无效"}])"));
}

TEST(PluginServices, MarketFetchAnswersText) {
    const auto& w = world();
    const json r = w.in_page("const ok = await RedoviZaza.marketFetch(" + json(w.base + "catalog.json").dump() +
                             ", 4194304);"
                             " let refused; try { await RedoviZaza.marketFetch('ftp://x/c', 0); } catch (e) { refused = e; }"
                             " return {ok, refused};");
    EXPECT_EQ(r, (json{{"ok", R"({"plugins":[]})"}, {"refused", "下载大小无效"}}));
}

TEST(PluginServices, DownloadsAtOnceRunOneAfterTheOtherAndReportProgress) {
    auto& w = world();
    // A slow component body, so that the two downloads overlap unless one waits for the other.
    // Each call is its own task on the runtime's threads: either may take the download lock first.
    w.server.set_faults({{"market", {{"chunkBytes", 50000}, {"delayMs", 30}}}});
    const json component = w.in_page("return " + json(COMPONENT.record(w.base)).dump() + ";");
    json descriptor = json::array({1, "exe", component["sha256"], component["size"], json::object(), component["url"]});
    const json r = w.in_page(
        "downloads.length = 0; const order = [];"
        " const prepare = RedoviZaza.extensionPrepare(" + json(descriptor.dump()).dump() + ").then((v) => { order.push('prepare'); return v; });"
        " const pkg = RedoviZaza.marketDownload(" + json(PACKAGE.record(w.base).dump()).dump() + ").then((v) => { order.push('package'); return v; });"
        " return {prepared: await prepare, text: await pkg, order, downloads};");
    w.server.reset_faults();
    EXPECT_EQ(r["prepared"], R"({"ready":true})");
    EXPECT_EQ(r["text"], PACKAGE.bytes);
    ASSERT_EQ(r["order"].size(), 2u) << r["order"].dump();
    // All events of the download that replied first come before the other's: one download at a time.
    const bool component_first = r["order"][0] == "prepare";
    const MarketFile& first = component_first ? COMPONENT : PACKAGE;
    const MarketFile& second = component_first ? PACKAGE : COMPONENT;
    std::vector<std::string> hashes;
    for (const auto& event : r["downloads"]) {
        if (hashes.empty() || hashes.back() != event["sha256"]) hashes.push_back(event["sha256"]);
        EXPECT_EQ(event.size(), 4u) << event.dump();
    }
    EXPECT_EQ(hashes, (std::vector<std::string>{hex_sha256(first.bytes), hex_sha256(second.bytes)}));
    const auto& events = r["downloads"];
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front(), (json{{"received", 0}, {"sha256", hex_sha256(first.bytes)}, {"total", first.bytes.size()},
                                    {"type", "pluginDownload"}}));
    EXPECT_EQ(events.back()["received"], second.bytes.size());

    // Both files are in place: asked again, nothing is fetched and one event reports them whole.
    const auto mark = w.server.mark();
    const json again = w.in_page("downloads.length = 0; const text = await RedoviZaza.marketDownload(" +
                                 json(PACKAGE.record(w.base).dump()).dump() + "); return {text, downloads};");
    EXPECT_EQ(again["text"], PACKAGE.bytes);
    EXPECT_EQ(again["downloads"].size(), 1u);
    EXPECT_TRUE(w.server.matching({{"event", "market"}, {"path", PACKAGE.name}}, mark).empty());
}

// Each answer comes while every fetch still waits for the silent server; it would come only once
// they have given up if the fetches held the threads that downloads and saves wait on.
TEST(PluginServices, FetchesThatNeverGetAnAnswerHoldBackNeitherDownloadsNorSaves) {
    auto& w = world();
    {
        SilentServer silent;
        w.start_hanging_fetches(silent);
        const json r = w.in_page("return await RedoviZaza.marketDownload(" + json(PACKAGE.record(w.base).dump()).dump() + ");");
        EXPECT_EQ(r, PACKAGE.bytes);
        EXPECT_EQ(w.fetches_ended(), json::array()) << "the download answered only after fetches had ended";
    }
    {
        SilentServer silent;
        w.start_hanging_fetches(silent);
        const json r = w.in_page(
            "await RedoviZaza.secureWrite('hang', '{\"kept\":1}');"
            " const back = await RedoviZaza.secureRead('hang');"
            " await RedoviZaza.secureWrite('hang', null); return back;");
        EXPECT_EQ(r, R"({"kept":1})");
        EXPECT_EQ(w.fetches_ended(), json::array()) << "the saves answered only after fetches had ended";
    }
}

// Last: it ends the program's loop as the program's exit does.
TEST(PluginServices, ExitAnswersWhileFetchesStillHang) {
    auto& w = world();
    SilentServer silent;
    w.start_hanging_fetches(silent);
    // Asked from inside the loop, so that its end cannot come before the loop runs.
    g_idle_add(
        [](gpointer view) -> gboolean {
            webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), "window.exiting = RedoviZaza.exitApp(); true;", -1,
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
            return G_SOURCE_REMOVE;
        },
        w.program->view);
    ASSERT_TRUE(vexa::testing::run_until_quit(std::chrono::seconds(60)));
    EXPECT_EQ(w.program->application.shell->exit_status(), 0);
    EXPECT_EQ(w.in_page("return {answer: await exiting, ended: hung};"), (json{{"answer", true}, {"ended", json::array()}}))
        << "the exit came only after fetches had ended";
}

}  // namespace
}  // namespace vexa
