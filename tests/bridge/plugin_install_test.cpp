// The real program installs plugins: the page's store fetches the signed catalog through
// "marketFetch", downloads the package through "marketDownload" and prepares the native component
// through "extensionPrepare", against a market the market tool built with a key made for this run
// and the local room server serving it. The page is given that key's trust list in place of the
// embedded one, so the program itself trusts only the project's key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/temp_dir.hpp"
#include "support/program_shell.hpp"
#include "support/room_server.hpp"

namespace vexa {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string market_tool() { return VEXA_SOURCE_DIR "/tools/market/market.mjs"; }

// A key for this run, a market built from the test plugins, and the component file it packages:
// the test component when it was built, else a stand-in (preparing only downloads and checks it).
struct Market {
    platform::TempDir dir;
    json trust;
    std::string component;

    Market() {
        component = VEXA_TEST_COMPONENT;
        if (component.empty() || !std::filesystem::exists(component)) {
            component = (dir / "stand-in-component").string();
            std::ofstream(component) << "a stand-in for the native component\n";
        }
        const auto key = (dir / "key.pem").string();
        const auto trust_file = (dir / "trust.json").string();
        const auto [made, made_out] =
            testing::run_program({VEXA_NODE_PROGRAM, market_tool(), "keygen", "--key", key, "--trust", trust_file});
        if (made != 0) throw std::runtime_error("keygen failed: " + made_out);
        std::vector<std::string> build = {VEXA_NODE_PROGRAM, market_tool(), "build", "--key", key, "--out", (dir / "market").string(),
                                          "--component", "test.native/windows=" + component};
        for (const char* name : {"web-only", "network", "native"}) build.push_back(VEXA_SOURCE_DIR "/tests/plugins/" + std::string(name));
        const auto [built, built_out] = testing::run_program(build);
        if (built != 0) throw std::runtime_error("market build failed: " + built_out);
        trust = json::parse(read_file(trust_file));
    }
};

struct World {
    Market market;
    testing::RoomServer server{{"--no-https", "--market", (market.dir / "market").string()}};
    testing::ProgramShell* program = nullptr;
    std::filesystem::path config_dir = std::getenv("VEXA_ROOM_CONFIG_DIR");

    World() {
        // The page's own room client keeps to itself while the suite drives a store of its own.
        program = testing::start_quiet_program();
        const std::string base = "http://127.0.0.1:" + std::to_string(server.port("http")) + "/plugins/";
        // One store for the page, given this run's trust list; every event and progress report kept.
        const auto ready = testing::call_in_page(program->view,
            "localStorage.setItem('vexa.market', JSON.stringify(" + json(base).dump() + "));"
            "window.plugins = await import('./plugin-store.js');"
            "window.store = new plugins.PluginStore();"
            "store.trust = Promise.resolve(" + market.trust.dump() + ");"
            "window.seen = []; addEventListener('native-room', (e) => seen.push(e.detail));"
            "window.reports = []; store.onProgress = (r) => reports.push(r);"
            "return true;");
        if (!ready || *ready != json(true)) throw std::runtime_error("the page's store did not start");
    }
};

// Never destroyed: the program's threads hold its state until the process ends.
World& world() {
    static World* made = new World();
    return *made;
}

// Runs `body` in the page; {"value": …} or {"error": the failure's message}.
json in_page(const std::string& body) {
    const auto answer = testing::call_in_page(world().program->view,
        "try { return { value: await (async () => { " + body + " })() }; } catch (e) { return { error: e.message }; }", 60s);
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer.value_or(json());
}

json release_of(const std::string& id) {
    const auto found = in_page("return store.latest().find((r) => r.id === " + json(id).dump() + ");");
    return found.value("value", json());
}

TEST(PluginInstall, TheSignedCatalogComesThroughTheProgram) {
    const auto ids = in_page("await store.refresh(); return store.latest().map((r) => r.id);");
    EXPECT_EQ(ids, json({{"value", {"test.web-only", "test.network", "test.native"}}}));
}

TEST(PluginInstall, APluginWithANativeComponentIsDownloadedPreparedAndLoaded) {
    in_page("await store.refresh(); return true;");
    const json record = release_of("test.native");
    ASSERT_TRUE(record.is_object());
    const json& artifact = record["artifacts"]["windows"];
    const json& component = artifact["native"];

    const auto installed = in_page("reports.length = 0; seen.length = 0;"
                                   "const { record, payload } = await store.install(store.latest().find((r) => r.id === 'test.native'));"
                                   "return { release: record.release, sameManifest: JSON.stringify(payload.manifest) === JSON.stringify(record.manifest),"
                                   " installed: await store.installed() };");
    ASSERT_TRUE(installed.contains("value")) << installed.dump();
    EXPECT_EQ(installed["value"]["release"], record["release"]);
    EXPECT_EQ(installed["value"]["sameManifest"], true);
    EXPECT_EQ(installed["value"]["installed"], json({{"test.native", record["release"]}}));

    // The files the program keeps: the package under its hash, the component under its own.
    const auto& config = world().config_dir;
    const auto package_text = read_file(config / "packages" / (artifact["sha256"].get<std::string>() + ".json"));
    EXPECT_EQ(package_text, read_file(world().market.dir / "market" / artifact["path"].get<std::string>()));
    EXPECT_EQ(read_file(config / "components" / (component["sha256"].get<std::string>() + ".exe")),
              read_file(world().market.component));

    // Progress came from the program's own events, for both files, and ended at the total.
    const auto progress = in_page("return { reports: reports.map((r) => [r.received, r.phase]),"
                                  " hashes: [...new Set(seen.filter((e) => e.type === 'pluginDownload').map((e) => e.sha256))] };");
    const json& value = progress["value"];
    EXPECT_EQ(value["hashes"], json({artifact["sha256"], component["sha256"]}));
    const auto total = artifact["size"].get<long long>() + component["size"].get<long long>();
    EXPECT_EQ(value["reports"].front(), json({0, "下载插件"}));
    EXPECT_EQ(value["reports"].back(), json({total, "安装完成"}));

    const auto loaded = in_page("return (await store.load('test.native')).record.release;");
    EXPECT_EQ(loaded, json({{"value", record["release"]}}));
}

TEST(PluginInstall, AFailedDownloadReachesThePageWithTheProgramsText) {
    in_page("await store.refresh(); return true;");
    world().server.set_faults({{"market", {{"status", 500}}}});
    const auto failed = in_page("reports.length = 0; return await store.install(store.latest().find((r) => r.id === 'test.network'));");
    world().server.reset_faults();
    // The program's own text: the status (with its reason phrase), then that a retry continues.
    const std::string text = failed.value("error", "");
    EXPECT_TRUE(text.starts_with("插件下载失败：500") && text.ends_with("，重试可继续")) << failed.dump();
    const auto last = in_page("return reports.at(-1);");
    EXPECT_EQ(last["value"]["phase"], "下载未完成");
    EXPECT_EQ(last["value"]["error"], text);
    // Nothing was selected, and the next attempt, with the server well again, succeeds.
    EXPECT_EQ(in_page("return (await store.installed())['test.network'] ?? null;"), json({{"value", nullptr}}));
    const auto retried = in_page("return (await store.install(store.latest().find((r) => r.id === 'test.network'))).record.id;");
    EXPECT_EQ(retried, json({{"value", "test.network"}}));
}

}  // namespace
}  // namespace vexa
