#include "extensions/component_launch.hpp"

#include <sys/stat.h>

#include <cmath>

#include "base/utf8.hpp"
#include "download/verify_file.hpp"
#include "extensions/component_environment.hpp"
#include "extensions/component_output.hpp"
#include "extensions/component_stop.hpp"

namespace vexa::extensions {

using nlohmann::json;

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

std::string new_session(base::RandomSource& random) {
    std::uint8_t bytes[8];
    random.fill(bytes);
    return session_text(bytes);
}

// Files arrive from the market without execute permission; the owner gets it once the content is
// known to be the one the descriptor names.
void make_executable(const std::filesystem::path& program) {
    struct stat info {};
    if (::stat(program.c_str(), &info) == 0 && (info.st_mode & S_IXUSR) == 0)
        ::chmod(program.c_str(), (info.st_mode & 07777) | S_IXUSR);
}

// The component as a child process whose ends could not be handed to its threads: killed at once.
void abandon(NativeComponent& component) {
    component.exited.store(true);
    std::lock_guard lock(component.child_mutex);
    component.child->kill_and_reap();
    hang_up(component);
}

}  // namespace

std::optional<json> component_start(const std::filesystem::path& directory, std::uint64_t parent, double scale) {
    const std::string text = directory.string();
    if (!base::is_valid_utf8(text)) return std::nullopt;
    return json{{"directory", text},
                {"parent", static_cast<std::int64_t>(parent)},
                {"scale", std::isfinite(scale) ? json(scale) : json()}};
}

std::expected<json, std::string> launch_component(download::ComponentSlot& slot,
                                                  const std::shared_ptr<ComponentServices>& services,
                                                  const download::Descriptor& descriptor) {
    // Nothing before the stop below touches the running component: a bad request or file keeps it.
    if (!download::check_descriptor(descriptor)) return fail(component_text::descriptor_invalid);
    const auto program = download::component_exe_path(slot.data_dir, descriptor);
    if (!program) return fail(component_text::descriptor_invalid);
    if (!download::verify_file(*program, descriptor.sha256, descriptor.size)) return fail(component_text::not_installed);
    make_executable(*program);

    stop_active_component(slot);

    const auto window = services->main_window ? services->main_window() : nullptr;
    if (!window) return fail(component_text::window_closed);
    const auto parent = window->native_window_id();
    if (!parent) return fail(component_text::window_unavailable);
    const double scale = window->scale_factor().value_or(1.0);
    const auto start =
        component_start(slot.data_dir / download::COMPONENT_DATA_FOLDER / descriptor.sha256, *parent, scale);
    if (!start) return fail(component_text::start_failed);

    auto spawned = services->spawn({*program, component_environment(services->env)});
    if (!spawned) return fail(component_text::start_failed);
    if (!spawned->input) return fail(component_text::input_unavailable);
    if (!spawned->output) return fail(component_text::output_unavailable);

    auto queue = std::make_shared<ComponentQueue>(COMPONENT_QUEUE_CAPACITY);
    auto component = std::make_shared<NativeComponent>(queue, new_session(services->random), descriptor.exports,
                                                       std::move(spawned->process), services->timings);
    auto ready = std::make_shared<ReadySignal>();

    // The thread bodies take their descriptor on the first run only; one that never runs leaves it here.
    auto output = std::make_shared<platform::UniqueFd>(std::move(spawned->output));
    auto input = std::make_shared<platform::UniqueFd>(std::move(spawned->input));
    const bool reading = services->start_thread([ready, component, weak = std::weak_ptr(services), output] {
        read_component_output(ready, component, weak, std::move(*output));
    });
    const bool writing = reading && services->start_thread([queue, start = *start, input, hung_up = component->hung_up] {
        write_component_input(queue, start, std::move(*input), hung_up);
    });
    if (!writing) {
        abandon(*component);
        return fail(component_text::launch_failed);
    }

    if (!ready->wait(services->timings.ready)) {
        stop_component(*component);
        return fail(component_text::not_ready);
    }
    std::shared_ptr<NativeComponent> displaced;
    {
        std::lock_guard lock(slot.active.mutex);
        displaced = std::exchange(slot.active.component, component);
    }
    // A launch that ran beside this one stored its component meanwhile: it must not run on unseen.
    if (displaced) stop_component(*displaced);
    return json{{"ready", true}, {"session", component->session}};
}

}  // namespace vexa::extensions
