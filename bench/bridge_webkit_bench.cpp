// The page bridge and the shell in a real web view, each beside bare WebKitGTK on the same
// embedded page, measured in the same run:
//   page call through RedoviZaza (p50, p99)   / bare script message handler with reply
//   events through push_page_event           / bare webkit_web_view_evaluate_javascript
//   start-up of the program's shell to page loaded / a bare window loading the page
//   resident memory after start-up           / the bare window's
// Start-up and memory are measured in fresh processes of this program, alternating. Each ratio is
// the median of its repetitions' ratios, the lowest and highest beside it: a start-up pair, a batch
// of events, or a group of round-trip batches whose p50 and p99 are taken together.
// Needs a display: xvfb-run -a build/bench/bridge_webkit_bench
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "context/page_assets.hpp"
#include "context/page_policy.hpp"
#include "main/app/application.hpp"
#include "main/page_events.hpp"
#include "platform/temp_dir.hpp"
#include "platform/webkit/page_scheme.hpp"
#include "ratio_table.hpp"
#include "support/program_shell.hpp"

namespace {

using namespace vexa;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using testing::call_in_page;
using testing::ProgramShell;
using testing::wait_until_loaded;

// Short batches, alternating between the two windows, so that a busy moment of the machine
// falls on both alike.
constexpr int ROUND_TRIPS = 250;       // per batch
constexpr int ROUND_TRIP_WARM_UP = 2;  // batches left out
constexpr int ROUND_TRIP_REPETITIONS = 3;
constexpr int BATCHES_PER_REPETITION = 8;
constexpr int EVENTS = 2000;           // per batch
constexpr int EVENT_BATCHES = 15;
constexpr int START_RUNS = 7;         // of each kind, after one discarded warm-up each

const json PEER_EVENT = {{"type", "peer"},   {"peerId", std::string(32, 'a')}, {"context", std::string(32, 'b')},
                         {"ready", true},    {"latency", 12.5},                {"queuedMs", 0},
                         {"loss", 0.015625}, {"jitter", 1.25}};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Side by side on the screen: a window that another one covers counts as hidden to the web
// engine, which then throttles its page.
void place(WebKitWebView* view, int x) {
    GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
    gtk_window_move(window, x, 0);
    gtk_window_resize(window, 630, 700);
}

// A plain WebKitGTK window on the same page, with one message handler that answers at once.
struct BareWindow {
    WebKitWebView* view = nullptr;

    BareWindow() {
        WebKitWebContext* context = webkit_web_context_get_default();
        static bool registered = false;
        if (!registered) {
            static const std::string policy(context::PAGE_CSP);
            platform::register_page_scheme(context, context::embedded_page_assets(), policy);
            registered = true;
        }
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
        g_signal_connect(content, "script-message-with-reply-received::bare",
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                        gpointer) -> gboolean {
                             JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "true");
                             webkit_script_message_reply_return_value(reply, answer);
                             g_object_unref(answer);
                             return TRUE;
                         }),
                         nullptr);
        view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
        g_object_unref(content);
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 1120, 800);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        webkit_web_view_load_uri(view, platform::PAGE_ENTRY_URL);
        gtk_widget_show_all(window);
    }
};

long status_kb(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
    return 0;
}

// Resident memory of `root` and every process below it (the web engine's processes).
long tree_rss_kb(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parents;  // pid, parent
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        int parent = 0;
        char state = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2) parents.emplace_back(std::stoi(name), parent);
    }
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const auto& [pid, parent] : parents)
            if (parent == tree[i]) tree.push_back(pid);
    long total = 0;
    for (pid_t pid : tree) total += status_kb(pid, "VmRSS:");
    return total;
}

// One start in this process: from here to the page loaded, then memory; printed as JSON.
int start_once(const std::string& kind) {
    const auto start = Clock::now();
    gdk_set_allowed_backends("x11,*");
    gtk_init(nullptr, nullptr);
    // Either lives until the process ends, as the program's shell does.
    WebKitWebView* view = kind == "shell" ? (new ProgramShell())->view : (new BareWindow())->view;
    wait_until_loaded(view);
    const double elapsed = ms_since(start);
    std::printf("%s\n", json{{"start_ms", elapsed}, {"rss_kb", status_kb(getpid(), "VmRSS:")}, {"tree_rss_kb", tree_rss_kb(getpid())}}
                            .dump()
                            .c_str());
    std::fflush(stdout);
    std::_Exit(0);
}

// One start in a fresh process of this program; its record, or nothing that is an object.
json spawn_start(const std::string& kind) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    return json::parse(testing::run_program({self, "--start=" + kind}).second, nullptr, false);
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[at];
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

// The i-th of one beside the i-th of the other.
std::vector<double> paired_ratios(const std::vector<double>& measured, const std::vector<double>& baseline) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < measured.size() && i < baseline.size(); ++i) ratios.push_back(measured[i] / baseline[i]);
    return ratios;
}

// The shell's figures beside the bare window's, one per repetition: one printed line with the
// medians, and one row of the table named `measure` / `against`. False when the row could not be
// written.
bool ratio_line(const RatioTable& table, const char* what, const std::string& measure, const std::string& against,
                const std::vector<double>& measured, const std::vector<double>& baseline, const char* unit,
                const RatioTarget& target) {
    const auto ratio = RatioSpread::of(paired_ratios(measured, baseline));
    std::printf("%-34s shell %10.1f %-5s bare %10.1f %-5s ratio %s", what, median(measured), unit, median(baseline), unit,
                RatioTable::summary_text(ratio).c_str());
    if (target.kind != RatioTarget::Kind::reported) {
        const auto verdict = target.met(ratio ? std::optional<double>(ratio->median) : std::nullopt);
        std::printf("  (target %s: %s)", target.text().c_str(), verdict == "yes" ? "met" : "missed");
    }
    std::printf("\n");
    return table.add(measure, against, ratio, target);
}

// When each page message reached the UI process, per content manager. The page's clock is too
// coarse (1 ms) for one round trip, so round trips are the gaps between the messages of a page
// that sends the next as soon as the previous one is answered.
std::map<gpointer, std::vector<Clock::time_point>> arrivals;

void watch_page_messages() {
    g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER);  // its signals exist once the class does
    const guint signal = g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
    g_signal_add_emission_hook(
        signal, 0,
        [](GSignalInvocationHint*, guint, const GValue* params, gpointer) -> gboolean {
            arrivals[g_value_get_object(&params[0])].push_back(Clock::now());
            return TRUE;
        },
        nullptr, nullptr);
}

std::vector<double> round_trips(WebKitWebView* view, const std::string& call) {
    auto& seen = arrivals[webkit_web_view_get_user_content_manager(view)];
    seen.clear();
    call_in_page(view, "for (let i = 0; i < " + std::to_string(ROUND_TRIPS) + "; i++) await " + call + "; return true;");
    std::vector<double> gaps;
    for (std::size_t i = 1; i < seen.size(); ++i)
        gaps.push_back(std::chrono::duration<double, std::micro>(seen[i] - seen[i - 1]).count());
    return gaps;
}

// Events per second until the page has seen all of one batch.
double event_rate(WebKitWebView* view, const std::function<void()>& push_one) {
    call_in_page(view, "window.benchCount = 0; window.benchTarget = " + std::to_string(EVENTS) + ";"
                       "window.benchFinished = new Promise((resolve) => { window.benchDone = resolve; });"
                       "if (!window.benchListening) {"
                       "  window.benchListening = true;"
                       "  addEventListener('native-room', () => { if (++window.benchCount === window.benchTarget) window.benchDone(); });"
                       "}"
                       "return true;");
    const auto start = Clock::now();
    for (int i = 0; i < EVENTS; ++i) push_one();
    call_in_page(view, "await window.benchFinished; return window.benchCount;");
    return EVENTS / (ms_since(start) / 1000);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]).starts_with("--start=")) return start_once(argv[1] + std::strlen("--start="));

    // Every start and both windows here keep their web data in one throwaway home.
    platform::TempDir home;
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) ::setenv(name, (home / name).c_str(), 1);
    ::setenv("VEXA_ROOM_CONFIG_DIR", (home / "config").c_str(), 1);

    std::vector<double> shell_start, bare_start, shell_rss, bare_rss, shell_tree, bare_tree;
    for (int run = 0; run <= START_RUNS; ++run) {
        for (const char* kind : {"shell", "bare"}) {
            const json r = spawn_start(kind);
            if (!r.is_object()) {
                std::fprintf(stderr, "a %s start failed\n", kind);
                return 1;
            }
            if (run == 0) continue;  // warm-up: first use of the data folders and caches
            const bool shell = std::string_view(kind) == "shell";
            (shell ? shell_start : bare_start).push_back(r["start_ms"].get<double>());
            (shell ? shell_rss : bare_rss).push_back(r["rss_kb"].get<double>() / 1024);
            (shell ? shell_tree : bare_tree).push_back(r["tree_rss_kb"].get<double>() / 1024);
        }
    }

    gdk_set_allowed_backends("x11,*");
    gtk_init(&argc, &argv);
    watch_page_messages();
    ProgramShell shell;
    wait_until_loaded(shell.view);
    // The lobby's own room client and market calls must not mix with the measured messages.
    if (const auto quiet = testing::quiet_page(shell.view); !quiet) {
        std::fprintf(stderr, "the page could not be quieted: %s\n", quiet.error().c_str());
        return 1;
    }
    BareWindow bare;
    wait_until_loaded(bare.view);
    place(shell.view, 0);
    place(bare.view, 640);

    std::vector<std::vector<double>> shell_trips(ROUND_TRIP_REPETITIONS), bare_trips(ROUND_TRIP_REPETITIONS);
    const std::string bare_call =
        "window.webkit.messageHandlers.bare.postMessage(JSON.stringify({id: i, command: 'native_call',"
        " payload: {method: 'roomActive', args: [], token: 'A'.repeat(44)}}))";
    for (int batch = 0; batch < ROUND_TRIP_WARM_UP + ROUND_TRIP_REPETITIONS * BATCHES_PER_REPETITION; ++batch) {
        auto s = round_trips(shell.view, "RedoviZaza.roomActive()");
        auto b = round_trips(bare.view, bare_call);
        if (batch < ROUND_TRIP_WARM_UP) continue;
        const auto repetition = static_cast<std::size_t>((batch - ROUND_TRIP_WARM_UP) / BATCHES_PER_REPETITION);
        shell_trips[repetition].insert(shell_trips[repetition].end(), s.begin(), s.end());
        bare_trips[repetition].insert(bare_trips[repetition].end(), b.begin(), b.end());
    }

    const std::string script = main::page_event_script(PEER_EVENT);
    std::vector<double> shell_rates, bare_rates;
    for (int batch = 0; batch < EVENT_BATCHES; ++batch) {
        shell_rates.push_back(event_rate(shell.view, [&] { shell.application.state->events->push(PEER_EVENT); }));
        bare_rates.push_back(event_rate(bare.view, [&] {
            webkit_web_view_evaluate_javascript(bare.view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        }));
    }

    std::vector<double> shell_p50, bare_p50, shell_p99, bare_p99;
    std::size_t trips = 0;
    for (int repetition = 0; repetition < ROUND_TRIP_REPETITIONS; ++repetition) {
        const auto& s = shell_trips[repetition];
        const auto& b = bare_trips[repetition];
        if (s.empty() || b.empty()) {
            std::fprintf(stderr, "no round trips measured\n");
            return 1;
        }
        trips += s.size();
        shell_p50.push_back(percentile(s, 0.5));
        bare_p50.push_back(percentile(b, 0.5));
        shell_p99.push_back(percentile(s, 0.99));
        bare_p99.push_back(percentile(b, 0.99));
    }
    const auto table = RatioTable::from_environment(argv[0]);
    const auto round_trip = RatioTarget::at_most(1.5);
    const auto reported = RatioTarget::reported();
    bool recorded = true;
    std::printf("page call round trip, %d repetitions of %zu calls each (microseconds)\n", ROUND_TRIP_REPETITIONS,
                trips / ROUND_TRIP_REPETITIONS);
    recorded &= ratio_line(table, "  p50", "page call round trip p50", "bare WebKit message round trip p50", shell_p50,
                           bare_p50, "us", round_trip);
    recorded &= ratio_line(table, "  p99", "page call round trip p99", "bare WebKit message round trip p99", shell_p99,
                           bare_p99, "us", round_trip);
    std::printf("page events, %d batches of %d\n", EVENT_BATCHES, EVENTS);
    const auto event_ratio = RatioSpread::of(paired_ratios(bare_rates, shell_rates));
    std::printf("  %-32s shell %10.0f /s    bare %10.0f /s    time per event ratio %s\n", "events per second",
                median(shell_rates), median(bare_rates), RatioTable::summary_text(event_ratio).c_str());
    recorded &= table.add("time per event through push_page_event", "bare evaluate_javascript dispatch", event_ratio,
                          reported);
    std::printf("start-up to page loaded, %d fresh processes each\n", START_RUNS);
    recorded &= ratio_line(table, "  time", "start-up to page loaded", "bare WebKitGTK window loading the same page",
                           shell_start, bare_start, "ms", RatioTarget::at_most(1.3));
    recorded &= ratio_line(table, "  VmRSS of the program", "VmRSS of the program after start-up", "the bare window's",
                           shell_rss, bare_rss, "MiB", reported);
    recorded &= ratio_line(table, "  VmRSS with web engine processes", "VmRSS with web engine processes",
                           "the bare window's", shell_tree, bare_tree, "MiB", reported);
    std::fflush(stdout);
    std::_Exit(recorded ? 0 : 1);  // the shell's threads still run
}
