// A native component for the tests. It speaks the host's JSON-lines protocol on its standard input
// and output. What it does at start comes from "behaviour.json" in the folder the host names in its
// start message; what it does later, the test asks for through calls.
//
// behaviour.json (every key optional):
//   "ready":    "api1" (default), "api2", "api1.0" (a floating-point 1.0), "never", "exit" (exit at once)
//   "before":   lines written as they stand before the ready line
//   "shutdown": "exit" (default) or "ignore"
//   "reading":  false: never read the input after the start message
//   "quiet":    true: do not report what the host sends besides calls
//
// Calls (method: what it does):
//   echo        answers {"args","id","scope"}
//   fail        answers the error args[0]
//   errorValue  answers with "error" args[0] and no "value"
//   late        answers "late" after args[0] milliseconds
//   never       never answers
//   lines       writes every text of args[0] as a line, then answers true
//   finish      writes args[0] as it stands (no line feed) and exits with status 0
//   pad         writes a line of exactly args[0] bytes (line feed included), then answers true
//   env         answers its environment as an object
//   fds         answers the numbers of its open descriptors
//   signals     answers {"ignored","blocked"}: signal numbers with SIG_IGN, and the blocked ones
//   process     answers {"pid","pgid"}
//   grandchild  starts a process that keeps the output open and sleeps; answers its pid. With
//               args[0] "setsid" that process leaves the component's process group first.
//   closeOutput closes its standard output and goes on reading
//   stopReading answers true, then never reads again
//   exit        exits with status args[0] without an answer
// After the ready line it reports {"type":"start","message": the start message,"pid"} as a native event.
// Every other message from the host is reported as {"event":"native","value":{"type":"heard","message":...}};
// "shutdown" ends the program unless the behaviour says "ignore".
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using nlohmann::json;

std::mutex output_mutex;

void write_raw(const std::string& text) {
    std::lock_guard lock(output_mutex);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(1, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::_Exit(3);  // the host is gone
        done += static_cast<std::size_t>(n);
    }
}

void write_line(const json& value) { write_raw(value.dump() + "\n"); }

void reply(const json& id, json value) { write_line({{"reply", id}, {"value", std::move(value)}}); }

[[noreturn]] void sleep_for_ever() {
    for (;;) ::pause();
}

json environment() {
    json out = json::object();
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        out[text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
    }
    return out;
}

json open_descriptors() {
    json out = json::array();
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return out;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own) out.push_back(fd);
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

json signal_state() {
    json ignored = json::array();
    json blocked = json::array();
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action {};
        if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) ignored.push_back(signal);
        if (sigismember(&mask, signal) == 1) blocked.push_back(signal);
    }
    return {{"blocked", blocked}, {"ignored", ignored}};
}

// A process that keeps the standard output open and sleeps: this program again, with one argument.
// With `own_session` it leaves our process group (and session) before that.
pid_t start_grandchild(bool own_session) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (own_session && ::setsid() < 0) std::_Exit(5);
        char self[] = "/proc/self/exe";
        char linger[] = "--linger";
        char* argv[] = {self, linger, nullptr};
        ::execv(self, argv);
        std::_Exit(4);
    }
    return pid;
}

std::string padded_line(std::size_t total) {
    const std::string head = R"({"event":"pad","x":")";
    const std::string tail = "\"}\n";
    const std::size_t fill = total > head.size() + tail.size() ? total - head.size() - tail.size() : 0;
    return head + std::string(fill, 'a') + tail;
}

struct Behaviour {
    std::string ready = "api1";
    json before = json::array();
    bool ignore_shutdown = false;
    bool reading = true;
    bool quiet = false;
};

Behaviour read_behaviour(const json& start) {
    Behaviour behaviour;
    if (!start.is_object() || !start.contains("directory") || !start["directory"].is_string()) return behaviour;
    std::ifstream file(start["directory"].get<std::string>() + "/behaviour.json");
    if (!file) return behaviour;
    const json given = json::parse(file, nullptr, false);
    if (!given.is_object()) return behaviour;
    behaviour.ready = given.value("ready", behaviour.ready);
    behaviour.before = given.value("before", behaviour.before);
    behaviour.ignore_shutdown = given.value("shutdown", "exit") == "ignore";
    behaviour.reading = given.value("reading", true);
    behaviour.quiet = given.value("quiet", false);
    return behaviour;
}

void announce_ready(const std::string& mode) {
    if (mode == "api2") write_raw(R"({"api":2,"event":"ready"})" "\n");
    else if (mode == "api1.0") write_raw(R"({"api":1.0,"event":"ready"})" "\n");
    else if (mode != "never") write_raw(R"({"api":1,"event":"ready"})" "\n");
}

bool stopped_reading = false;

void answer_call(const json& call) {
    const json id = call["id"];
    const std::string method = call["method"].is_string() ? call["method"].get<std::string>() : "";
    const json args = call.contains("args") && call["args"].is_array() ? call["args"] : json::array();
    const json first = args.empty() ? json() : args[0];
    if (method == "echo") reply(id, {{"args", call.value("args", json())}, {"id", id}, {"scope", call.value("scope", json())}});
    else if (method == "fail") write_line({{"error", first}, {"reply", id}, {"value", "ignored"}});
    else if (method == "errorValue") write_line({{"error", first}, {"reply", id}});
    else if (method == "late") {
        const auto delay = std::chrono::milliseconds(first.is_number_integer() ? first.get<long>() : 0);
        std::thread([id, delay] {
            std::this_thread::sleep_for(delay);
            reply(id, "late");
        }).detach();
    } else if (method == "never") {
    } else if (method == "lines") {
        if (first.is_array())
            for (const auto& line : first)
                if (line.is_string()) write_raw(line.get<std::string>() + "\n");
        reply(id, true);
    } else if (method == "finish") {
        write_raw(first.is_string() ? first.get<std::string>() : "");
        std::_Exit(0);
    } else if (method == "pad") {
        write_raw(padded_line(first.is_number_unsigned() ? first.get<std::size_t>() : 0));
        reply(id, true);
    } else if (method == "env") reply(id, environment());
    else if (method == "fds") reply(id, open_descriptors());
    else if (method == "signals") reply(id, signal_state());
    else if (method == "process") reply(id, {{"pgid", ::getpgrp()}, {"pid", ::getpid()}});
    else if (method == "grandchild") reply(id, start_grandchild(first == "setsid"));
    else if (method == "closeOutput") {
        std::lock_guard lock(output_mutex);
        ::close(1);
    } else if (method == "stopReading") {
        reply(id, true);
        stopped_reading = true;
    } else if (method == "exit") std::_Exit(first.is_number_integer() ? first.get<int>() : 0);
    else write_line({{"error", "no such method"}, {"reply", id}});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--linger") sleep_for_ever();

    std::string line;
    if (!std::getline(std::cin, line)) return 1;
    const json start = json::parse(line, nullptr, false);
    const Behaviour behaviour = read_behaviour(start);
    if (behaviour.ready == "exit") return 0;
    for (const auto& before : behaviour.before)
        if (before.is_string()) write_raw(before.get<std::string>() + "\n");
    announce_ready(behaviour.ready);
    write_line({{"event", "native"}, {"value", {{"message", start}, {"pid", ::getpid()}, {"type", "start"}}}});
    if (!behaviour.reading) sleep_for_ever();

    while (std::getline(std::cin, line)) {
        const json message = json::parse(line, nullptr, false);
        if (message.is_object() && message.contains("id") && message.contains("method")) {
            answer_call(message);
            if (stopped_reading) sleep_for_ever();
            continue;
        }
        if (message.is_object() && message.value("method", "") == "shutdown" && !behaviour.ignore_shutdown) return 0;
        if (behaviour.quiet) continue;
        write_line({{"event", "native"}, {"value", {{"message", message}, {"type", "heard"}}}});
    }
    // The host closed our input: it is done with us, unless this component ignores being told so.
    if (behaviour.ignore_shutdown) sleep_for_ever();
    return 0;
}
