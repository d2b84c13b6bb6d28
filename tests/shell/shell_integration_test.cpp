// The shell as the program builds it, driven through the page: init script, bridge relay,
// caller gate, replies, page events, the page policy, frames that try to reach native code,
// navigation filter, a screenshot and the orderly close.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "main/fake_services.hpp"
#include "main/window_events.hpp"
#include "support/program_shell.hpp"

namespace vexa {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs the GTK loop until `done` holds; false when the guard time passes first.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds guard = 20s) {
    return testing::pump_until(done, guard, true);
}

// One program, window and page serve the whole suite. Settings, saves and page state that one test
// leaves are seen by later tests, and the close test has to run last.
class Shell : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // settings.json is written before the program starts, so the page starts with this
        // nickname and port 9000.
        dir_ = std::getenv("VEXA_ROOM_CONFIG_DIR");  // the test program's own, empty
        std::ofstream(dir_ / "settings.json") << R"({"nickname":"启动","version":"0.1","port":9000})";

        components_ = std::make_shared<main::FakeComponentHost>();
        // Built with the fake component host, so the close test can count stops and notices on it.
        program_ = new testing::ProgramShell({components_});
        application_ = &program_->application;
        window_ = application_->shell->find_window("main");
        ASSERT_TRUE(window_);
        // The page is ready when its document has loaded and the bridge answers from it (the
        // bridge exists before the document does). Asking too often would keep the loop busy
        // with our own scripts, so ask every 100 ms.
        std::optional<std::chrono::steady_clock::time_point> asked;
        // The readyReported flag keeps the page from saving "ready" again on later polls.
        ASSERT_TRUE(pump_until([&asked] {
            if (!asked || std::chrono::steady_clock::now() - *asked >= 100ms) {
                asked = std::chrono::steady_clock::now();
                window_->evaluate_script(
                    "if (window.RedoviZaza && document.readyState === 'complete' && !window.readyReported) {"
                    " window.readyReported = true;"
                    " RedoviZaza.secureWrite('ready', JSON.stringify({href: location.href})); }");
            }
            // Done once the page's "ready" save reaches the protected store.
            return saved("ready").has_value();
        }));
        // The page's own room client must not push link events into the tests' listeners.
        const auto quiet = testing::quiet_page(program_->view);
        // On failure the assertion prints the error text that quiet_page returned.
        ASSERT_TRUE(quiet.has_value()) << quiet.error();
    }

    // A protected save the page wrote, or nothing.
    static std::optional<std::string> saved(std::string_view name) {
        // Reads the same protected store the page writes through its bridge's secureWrite.
        return extensions::secure_read(*application_->state->secure_store, name).value();
    }

    // Runs `body` (an async function body) in the page; its value, or its rejection, comes back
    // through the protected saves. It goes through the window's script queue, so it runs after
    // the scripts handed to the window before it.
    static json run_in_page(const std::string& body) {
        // Each call gets a fresh key from the counter, so the third call waits on "result-3" and a
        // save from an earlier call can never end this wait.
        const std::string key = "result-" + std::to_string(++calls_);
        // The inner async arrow lets the body use await and return. Any throw, including a bare
        // string, is caught and saved with its typeof so tests can check how a rejection looks.
        window_->evaluate_script("(async () => { let outcome; try { outcome = {ok: true, value: await (async () => {" +
                                 body + "})()}; } catch (e) { outcome = {ok: false, error: e, type: typeof e}; }"
                                        " await RedoviZaza.secureWrite('" + key + "', JSON.stringify(outcome)); })();");
        const bool arrived = pump_until([&] { return saved(key).has_value(); });
        EXPECT_TRUE(arrived) << body;
        // On timeout this returns null, so later checks on "ok" or "value" fail instead of parsing
        // a save that never came.
        if (!arrived) return nullptr;
        return json::parse(*saved(key));
    }

    // `script` runs in a frame made from `frame_setup` (which names the element `frame`), loaded from
    // a data: address as a plugin's script is; the frame posts its findings to the page.
    static json run_in_frame(const std::string& frame_setup, const std::string& script) {
        // The script is quoted as JSON and URI-encoded into a data: URL. The message listener is
        // attached before the frame is appended so an early post is not missed, and it accepts
        // messages only from this frame.
        return run_in_page(frame_setup + R"(
        const source = 'data:text/javascript,' + encodeURIComponent()" + json(script).dump() + R"();
        frame.srcdoc = '<script src="' + source + '"></scr' + 'ipt>';
        const report = new Promise((resolve) => addEventListener('message', (e) => {
          if (e.source === frame.contentWindow) resolve(e.data);
        }));
        document.body.append(frame);
        const found = await report;
        frame.remove();
        return found;)");
    }

    // Set once in SetUpTestSuite and shared by every test.
    static inline std::filesystem::path dir_;
    static inline testing::ProgramShell* program_ = nullptr;
    static inline app::Application* application_ = nullptr;
    static inline std::shared_ptr<main::FakeComponentHost> components_;
    static inline std::shared_ptr<platform::WebWindow> window_;
    // Only grows, which keeps every run_in_page key unique within the suite.
    static inline int calls_ = 0;
};

TEST_F(Shell, PageSeesItsBridgeAndFramesDoNot) {
    // Written by the readiness script in SetUpTestSuite, so it shows the address the page loaded
    // from.
    EXPECT_EQ(json::parse(saved("ready").value())["href"], "vexa://localhost/index.html");
    EXPECT_TRUE(application_->state->http) << "setup builds the HTTP client";
    const json r = run_in_page(R"(
        const frame = document.createElement('iframe');
        frame.srcdoc = '<p>plugin</p>';
        const loaded = new Promise((resolve) => { frame.onload = resolve; });
        document.body.append(frame);
        await loaded;
        const found = {
          platform: RedoviZaza.platform,
          settings: RedoviZaza.settings(),
          handler: typeof window.webkit?.messageHandlers?.vexa,
          frameBridge: typeof frame.contentWindow.RedoviZaza,
        };
        frame.remove();
        return found;)");
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["value"]["platform"], "WINDOWS");
    // Compared as one exact string, so key order and spacing matter. Nickname and port come from
    // the file written at setup, but the file's version "0.1" does not survive: the page sees
    // 0.9.6.
    EXPECT_EQ(r["value"]["settings"],
              R"({"host":"room.orvane.tech","port":9000,"transport":"TCP","nickname":"启动","sound":true,"motion":true,)"
              R"("version":"0.9.6","platform":"WINDOWS"})");
    EXPECT_EQ(r["value"]["handler"], "undefined") << "only the isolated relay sees the handler";
    EXPECT_EQ(r["value"]["frameBridge"], "undefined");
}

TEST_F(Shell, WindowsShowThePageIconAtTheLargeIconSize) {
    ASSERT_TRUE(program_->context.window_icon) << "the page's icon did not render";
    GList* icons = gtk_window_get_default_icon_list();
    // Exactly one default icon, rendered at the large icon size in both dimensions.
    ASSERT_EQ(g_list_length(icons), 1u);
    const auto* pixbuf = GDK_PIXBUF(icons->data);
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), platform::large_icon_size());
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), platform::large_icon_size());
    g_list_free(icons);
}

TEST_F(Shell, RepliesResolveWithValuesAndRejectWithBareText) {
    // Port 0 is refused, and the rejection is the bare error text with typeof "string", not an
    // Error object.
    const json refused = run_in_page("return await RedoviZaza.configure(JSON.stringify({port: 0}));");
    EXPECT_EQ(refused, (json{{"ok", false}, {"error", "服务器设置无效"}, {"type", "string"}}));
    const json stored = run_in_page(R"(
        await RedoviZaza.configure(JSON.stringify({host: ' rooms.example ', nickname: 'n'}));
        return JSON.parse(RedoviZaza.settings());)");
    // The host is trimmed of spaces both in memory and in the file. This changes the stored host
    // for every later test.
    EXPECT_EQ(stored["value"]["host"], "rooms.example");
    std::ifstream file(dir_ / "settings.json");
    EXPECT_EQ(json::parse(file)["host"], "rooms.example");
    // A hand-made call event with a forged token still gets a reply, and the reply is a refusal.
    const json unknown = run_in_page(R"(
        return await new Promise((resolve) => {
          document.addEventListener('vexa-native-reply', (e) => {
            const reply = JSON.parse(e.detail);
            if (reply.id === 'x') resolve(reply);
          });
          const payload = {method: 'roomActive', args: [], token: 'forged'};
          document.dispatchEvent(new CustomEvent('vexa-native-call',
            {detail: JSON.stringify({id: 'x', command: 'native_call', payload})}));
        });)");
    EXPECT_EQ(unknown["value"], (json{{"error", "仅可信本地界面可调用"}, {"id", "x"}, {"ok", false}}));
}

TEST_F(Shell, PageEventsArriveWithTheirDetail) {
    const json update = run_in_page(R"(
        return await new Promise((resolve) => {
          addEventListener('native-room', (e) => { if (e.detail.type === 'update') resolve(e.detail); });
          RedoviZaza.checkUpdate();
        });)");
    EXPECT_EQ(update["value"]["type"], "update");
    EXPECT_EQ(update["value"]["busy"], false);

    const json pushed = {{"type", "probe"}, {"text", "a\"b\\c\n中\u2028"}};
    // The listener is installed through the window's script queue before the push, so the pushed
    // event cannot arrive before anyone listens.
    window_->evaluate_script(
        "window.probe = new Promise((resolve) => addEventListener('native-room',"
        " (e) => { if (e.detail.type === 'probe') resolve(e.detail); }));");
    // The text holds a quote, a backslash, a newline, CJK and U+2028, and it must arrive
    // unchanged.
    application_->state->events->push(pushed);
    EXPECT_EQ(run_in_page("return await window.probe;")["value"], pushed);
}

TEST_F(Shell, InlineScriptIsBlockedWhileThePagesOwnScriptsRun) {
    // Checks both halves of the policy: the appended inline script does not run and raises a
    // script-src violation, while the page's own scripts did run.
    const json r = run_in_page(R"(
        const violation = new Promise((resolve) => document.addEventListener('securitypolicyviolation',
          (e) => resolve({directive: e.violatedDirective, blocked: e.blockedURI}), {once: true}));
        const script = document.createElement('script');
        script.textContent = 'window.inlineRan = true;';
        document.body.append(script);
        // An inline script that is let through runs during append.
        if (window.inlineRan) return {inlineRan: true};
        return {
          inlineRan: false,
          violation: await violation,
          // app.js puts the program's version into the footer's label at start.
          pageScriptsRan: document.getElementById('version')?.textContent === '维克萨房间 0.9.6',
        };)");
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["value"]["inlineRan"], false);
    EXPECT_TRUE(r["value"]["violation"]["directive"].get<std::string>().starts_with("script-src")) << r.dump();
    EXPECT_EQ(r["value"]["violation"]["blocked"], "inline");
    EXPECT_EQ(r["value"]["pageScriptsRan"], true);
}

TEST_F(Shell, SandboxedPluginFrameCannotReachNativeCode) {
    // Without allow-same-origin the frame has an opaque origin. Each reach into the parent throws
    // SecurityError, and the frame has no bridge or message handlers of its own.
    const json r = run_in_frame("const frame = document.createElement('iframe'); frame.sandbox = 'allow-scripts';", R"(
        const attempt = (reach) => { try { return reach(); } catch (e) { return e.name; } };
        parent.postMessage({
          bridge: typeof window.RedoviZaza,
          handlers: typeof window.webkit?.messageHandlers,
          parentDocument: attempt(() => typeof parent.document),
          topBridge: attempt(() => typeof top.RedoviZaza),
          forgedCall: attempt(() => parent.document.dispatchEvent(new CustomEvent('vexa-native-call'))),
        }, '*');)");
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["value"], (json{{"bridge", "undefined"},
                                {"handlers", "undefined"},
                                {"parentDocument", "SecurityError"},
                                {"topBridge", "SecurityError"},
                                {"forgedCall", "SecurityError"}}));
}

TEST_F(Shell, SameOriginFrameForgingACallIsRefused) {
    // On its own document the frame even uses the real token: a call that got through from there
    // would be carried out and leave its save behind.
    const std::string token = json(application_->state->bridge_token).dump();
    const json r = run_in_frame("const frame = document.createElement('iframe');", R"((async () => {
        const call = (id, token) => JSON.stringify(
          {id, command: 'native_call', payload: {method: 'secureWrite', args: [id, '{"reached":true}'], token}});
        const ownReplies = [];
        document.addEventListener('vexa-native-reply', (e) => ownReplies.push(e.detail));
        document.dispatchEvent(new CustomEvent('vexa-native-call', {detail: call('forged-own', )" + token + R"()}));
        const parentReply = await new Promise((resolve) => {
          parent.document.addEventListener('vexa-native-reply', (e) => {
            const reply = JSON.parse(e.detail);
            if (reply.id === 'forged-parent') resolve(reply);
          });
          parent.document.dispatchEvent(new CustomEvent('vexa-native-call',
            {detail: call('forged-parent', 'A'.repeat(43) + '=')}));
        });
        parent.postMessage({ownReplies, parentReply}, '*');
      })();)");
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["value"]["parentReply"], (json{{"error", "仅可信本地界面可调用"}, {"id", "forged-parent"}, {"ok", false}}));
    // No reply reaches the frame's own document, and no save is left behind by either call.
    EXPECT_EQ(r["value"]["ownReplies"], json::array());
    EXPECT_EQ(saved("forged-own"), std::nullopt);
    EXPECT_EQ(saved("forged-parent"), std::nullopt);
}

TEST_F(Shell, MicrophoneIsGrantedToThePageAlone) {
    // WebKit's mock capture devices, on this test's web view only: the program never turns them on.
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(program_->view), TRUE);
    const std::string probe = R"(
        const attempt = async (constraints) => {
          if (!navigator.mediaDevices) return 'no capture interface';
          try {
            const stream = await navigator.mediaDevices.getUserMedia(constraints);
            const kinds = stream.getTracks().map((track) => track.kind);
            stream.getTracks().forEach((track) => track.stop());
            return kinds;
          } catch (e) { return e.name; }
        };)";
    const json page = run_in_page(probe + R"(
        return {microphone: await attempt({audio: true, video: false}), camera: await attempt({video: true}),
                both: await attempt({audio: true, video: true})};)");
    // The page gets the microphone alone; any request that includes video is refused, even when
    // audio is also asked for.
    EXPECT_EQ(page["value"], (json{{"microphone", {"audio"}}, {"camera", "NotAllowedError"}, {"both", "NotAllowedError"}}))
        << page.dump();
    // A plugin's frame, sandboxed with its own permission policy, never gets it.
    const json frame = run_in_frame(
        "const frame = document.createElement('iframe'); frame.sandbox = 'allow-scripts allow-forms allow-orientation-lock';"
        " frame.allow = 'fullscreen *; autoplay *; screen-wake-lock *';",
        probe + " attempt({audio: true, video: false}).then((microphone) => parent.postMessage({microphone}, '*'));");
    ASSERT_EQ(frame["ok"], true) << frame.dump();
    // A string here is either an error name or "no capture interface"; a granted stream would have
    // produced an array of kinds.
    EXPECT_TRUE(frame["value"]["microphone"].is_string()) << frame.dump();
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(program_->view), FALSE);
}

TEST_F(Shell, EnginePathsPastThePagePolicyAreSwitchedOff) {
    WebKitSettings* settings = webkit_web_view_get_settings(program_->view);
    // WebRTC and the three named features must all be off, and the page must then see neither
    // constructor.
    EXPECT_FALSE(webkit_settings_get_enable_webrtc(settings));
    WebKitFeatureList* features = webkit_settings_get_all_features();
    std::vector<std::string> enabled;
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        const std::string identifier = webkit_feature_get_identifier(feature);
        if (identifier == "SharedWorker" || identifier == "LinkPreconnect" || identifier == "LinkDNSPrefetch")
            if (webkit_settings_get_feature_enabled(settings, feature)) enabled.push_back(identifier);
    }
    webkit_feature_list_unref(features);
    EXPECT_EQ(enabled, std::vector<std::string>{});
    const json r = run_in_page("return {sharedWorker: typeof SharedWorker, peer: typeof RTCPeerConnection};");
    EXPECT_EQ(r["value"], (json{{"sharedWorker", "undefined"}, {"peer", "undefined"}})) << r.dump();
}

TEST_F(Shell, FramesNavigateToNoAddressThePagesOwnIncluded) {
    // A frame that navigated itself would leave its written document, and what guards it, behind.
    for (const std::string target : {"'vexa://localhost/index.html'",
                                     "URL.createObjectURL(new Blob(['<p>made</p>'], {type: 'text/html'}))"}) {
        const json r = run_in_page(R"(
            const frame = document.createElement('iframe');
            frame.sandbox = 'allow-scripts';
            const refused = new Promise((resolve) => document.addEventListener('securitypolicyviolation',
              (e) => { if (e.effectiveDirective === 'frame-src') resolve('refused'); }));
            const code = "location.href = )" + target + R"(;";
            frame.srcdoc = '<script src="data:text/javascript,' + encodeURIComponent(code) + '"></scr' + 'ipt>';
            document.body.append(frame);
            const outcome = await refused;
            frame.remove();
            return outcome;)");
        // If no violation fires, the run's guard time passes and the value is null, so this check
        // fails.
        EXPECT_EQ(r["value"], "refused") << target << " " << r.dump();
    }
}

TEST_F(Shell, ScreenshotShowsThePage) {
    // Two frames after this answer the page has been painted.
    run_in_page("await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));");
    const std::string path = VEXA_SCREENSHOT;
    std::filesystem::remove(path);
    // The import command captures the whole root window into the file, and identify's %k counts
    // its unique colours.
    const auto [taken, taken_text] = testing::run_program({"import", "-window", "root", path}, 20s);
    ASSERT_EQ(taken, 0) << taken_text;
    const auto [counted, colours] = testing::run_program({"identify", "-format", "%k", path}, 20s);
    ASSERT_EQ(counted, 0) << colours;
    // More than 16 colours means real content rather than a blank or single-colour window.
    EXPECT_GT(std::stoi(colours), 16) << "more than a blank window: " << path;
}

TEST_F(Shell, TheWebViewTakesThePagesBackgroundAndLanguage) {
    GdkRGBA view{};
    webkit_web_view_get_background_color(program_->view, &view);
    GdkRGBA* window = nullptr;
    gtk_style_context_get(gtk_widget_get_style_context(gtk_widget_get_toplevel(GTK_WIDGET(program_->view))),
                          GTK_STATE_FLAG_NORMAL, "background-color", &window, nullptr);
    ASSERT_TRUE(window);
    // The page's --bg, #0c0c0f, before the page paints: in the web view and in the window around it.
    for (const GdkRGBA& colour : {view, *window}) {
        // #0c0c0f is 12, 12, 15. For example, red 0x0c/255 ≈ 0.047, and 0.047 × 255 rounds back to
        // 12.
        EXPECT_EQ(std::lround(colour.red * 255), 0x0c);
        EXPECT_EQ(std::lround(colour.green * 255), 0x0c);
        EXPECT_EQ(std::lround(colour.blue * 255), 0x0f);
        EXPECT_EQ(colour.alpha, 1.0);
    }
    gdk_rgba_free(window);
    // The engine's own texts follow the page's language, whatever the locale of the test run.
    const json r = run_in_page(R"(
        const port = document.createElement('input');
        port.type = 'number';
        port.max = '65535';
        port.value = '70000';
        const address = document.createElement('input');
        address.type = 'url';
        address.value = 'not an address';
        return {language: navigator.language, port: port.validationMessage, address: address.validationMessage};)");
    // The engine's own validation texts follow the page's language, whatever locale the test runs
    // under.
    EXPECT_EQ(r["value"]["language"], "zh-CN") << r.dump();
    EXPECT_EQ(r["value"]["port"], "值必须小于或等于 65535") << r.dump();
    EXPECT_EQ(r["value"]["address"], "输入网址") << r.dump();
    // The program's own translated texts are written in a character set that can hold them.
    const std::string system_text = std::strerror(ENOENT);
    // A '?' in the message would mean characters could not be shown in the current character set.
    EXPECT_EQ(system_text.find('?'), std::string::npos) << system_text;
}

TEST_F(Shell, NavigationAwayIsRefused) {
    // After 300 ms the page is still at its own address, so the navigation never took effect.
    const json r = run_in_page(R"(
        location.href = 'https://example.com/';
        await new Promise((resolve) => setTimeout(resolve, 300));
        return location.href;)");
    EXPECT_EQ(r["value"], "vexa://localhost/index.html");
}

TEST_F(Shell, WindowQueriesAnswerFromTheRealWindow) {
    EXPECT_EQ(window_->label(), "main");
    EXPECT_EQ(window_->is_visible(), true);
    EXPECT_EQ(window_->is_minimized(), false);
    EXPECT_EQ(window_->is_fullscreen(), false);
    const auto size = window_->outer_size();
    ASSERT_TRUE(size.has_value()) << size.error();
    // At least 1120 by 800 on the window's outer size.
    EXPECT_GE(size->width, 1120);
    EXPECT_GE(size->height, 800);
    const auto monitor = window_->current_monitor();
    ASSERT_TRUE(monitor.has_value()) << monitor.error();
    EXPECT_TRUE(monitor->has_value());
    EXPECT_EQ(window_->scale_factor(), 1.0);
    // The X11 id must exist because child components attach to it.
    EXPECT_TRUE(window_->native_window_id().has_value()) << "X11 id for child components";
}

// Last: it ends the loop as the program's exit does.
TEST_F(Shell, CloseRunsThePageScriptWhichExitsInOrder) {
    // The same path a window manager's close takes. The loop must quit on its own within 20 s,
    // with exit status 0.
    main::on_window_event(application_->state, main::WindowEvent::close_requested);
    EXPECT_TRUE(testing::run_until_quit(20s));
    EXPECT_EQ(application_->shell->exit_status(), 0);
    // The fake's counters are read under its own mutex.
    std::lock_guard lock(components_->mutex);
    EXPECT_EQ(components_->stops, 1);
    // The fake components are stopped once and receive the notice (false, 1.0).
    EXPECT_NE(std::find(components_->notices.begin(), components_->notices.end(), std::make_pair(false, 1.0)),
              components_->notices.end());
}

}  // namespace
}  // namespace vexa
