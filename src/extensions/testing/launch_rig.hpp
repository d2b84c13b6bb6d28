#pragma once
// The project's test component installed as a verified component executable in a fresh data
// directory, with its behaviour chosen through the file it reads from its data folder.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "extensions/testing/component_rig.hpp"
#include "wire/sha256.hpp"

namespace vexa::extensions::testing {

inline std::string hex_of(std::span<const std::uint8_t> bytes) {
    std::string out;
    char digits[3];
    for (const auto b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        out += digits;
    }
    return out;
}

inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Every method of the test component, exported.
inline std::map<std::string, std::string> test_component_exports() {
    std::map<std::string, std::string> out;
    for (const char* method : {"echo", "fail", "errorValue", "late", "never", "lines", "finish", "pad", "env", "fds",
                               "signals", "process", "grandchild", "closeOutput", "stopReading", "exit"})
        out[method] = "room";
    return out;
}

// Installs the test component in `data_dir` as a download leaves a component (not yet executable)
// and answers its descriptor, every method exported.
inline download::Descriptor install_test_component(const std::filesystem::path& data_dir) {
    const auto bytes = file_bytes(VEXA_TEST_COMPONENT);
    download::Descriptor descriptor{.api = 1, .kind = "exe", .sha256 = hex_of(wire::sha256({bytes})), .size = bytes.size(),
                                    .exports = test_component_exports(), .url = ""};
    const auto path = download::component_exe_path(data_dir, descriptor).value();
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ::chmod(path.c_str(), 0600);
    return descriptor;
}

// The descriptor as the page hands it to "extensionActivate": the JSON text of an object.
inline std::string descriptor_text(const download::Descriptor& d) {
    return json{{"api", d.api}, {"kind", d.kind}, {"sha256", d.sha256}, {"size", d.size}, {"exports", d.exports}}.dump();
}

// What the test component does at its start, read from its data folder.
inline void write_behaviour(const std::filesystem::path& data_dir, const download::Descriptor& descriptor, const json& behaviour) {
    const auto folder = data_dir / download::COMPONENT_DATA_FOLDER / descriptor.sha256;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "behaviour.json") << behaviour.dump();
}

// Limits long enough for a machine with every core busy; tests of a limit set their own.
inline constexpr ComponentTimings PATIENT{.ready = std::chrono::seconds(120), .call = std::chrono::seconds(120)};

struct LaunchRig : ServiceRig {
    platform::TempDir dir;
    download::ComponentSlot slot{dir.path()};
    download::Descriptor descriptor;

    explicit LaunchRig(ComponentTimings timings = PATIENT) : ServiceRig(timings), descriptor(install_test_component(dir.path())) {}
    ~LaunchRig() { stop_active_component(slot); }

    std::filesystem::path executable() const { return dir / "components" / (descriptor.sha256 + ".exe"); }
    std::filesystem::path data_folder() const { return dir / "component-data" / descriptor.sha256; }

    void behave(const json& behaviour) { write_behaviour(dir.path(), descriptor, behaviour); }

    std::expected<json, std::string> launch() { return launch_component(slot, services, descriptor); }

    std::shared_ptr<NativeComponent> active() {
        std::lock_guard lock(slot.active.mutex);
        return slot.active.component;
    }

    CallOutcome call(const std::string& method, json args = json::array()) {
        return call_component(slot, {{"args", std::move(args)}, {"method", method}});
    }

    // The component's start report (its start message and pid), once it arrived.
    std::optional<json> start_report(const std::string& session) {
        std::optional<json> found;
        events.wait_for(
            [&](const json& e) {
                if (e.value("type", "") != "start" || e.value("componentSession", "") != session) return false;
                found = e;
                return true;
            },
            std::chrono::seconds(30));
        return found;
    }

    std::vector<json> of_session(const std::string& type, const std::string& session) const {
        std::vector<json> out;
        for (const auto& e : events.of_type(type))
            if (e.value("componentSession", "") == session) out.push_back(e);
        return out;
    }
};

}  // namespace vexa::extensions::testing
