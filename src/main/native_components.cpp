/*
 * Connects the component slot to the rest of the program. NativeComponents implements
 * ComponentHost by forwarding to the extensions functions over the shared slot.
 * make_native_components builds its services, whose room routes reach the UDP endpoint and the
 * server link. The routes, the link router and the direct-path hooks hold only a weak AppState and
 * lock it on each use. Once the state is gone, the routes and the link router report false and
 * network_changed does nothing.
 */
#include "main/native_components.hpp"

#include "download/artifact.hpp"
#include "extensions/component_calls.hpp"
#include "extensions/component_launch.hpp"
#include "extensions/component_routing.hpp"
#include "extensions/component_stop.hpp"
#include "main/bridge_texts.hpp"
#include "main/state_events.hpp"
#include "udp/send_path.hpp"

namespace vexa::main {

namespace {

// Once the state is gone, a send or an enqueue reports false and the queue delay reads 0.
extensions::RoomRoutes room_routes(const std::weak_ptr<AppState>& weak) {
    return {.send_via_peer =
                [weak](std::string_view peer, const wire::Packet& packet) {
                    const auto state = weak.lock();
                    // The slot's lock only to take the endpoint; the send runs on our own reference.
                    const auto endpoint = state ? state->udp.get() : nullptr;
                    return endpoint && udp::send_peer(*endpoint, peer, packet);
                },
            .enqueue_packet =
                [weak](wire::Packet packet) {
                    const auto state = weak.lock();
                    return state && network::enqueue_packet(*state->link, std::move(packet));
                },
            .link_queue_delay_ms =
                [weak]() -> std::uint64_t {
                    const auto state = weak.lock();
                    return state ? network::link_queue_delay_ms(*state->link) : 0;
                }};
}

// Each override forwards to one extensions function over the same slot; services_ is used only
// when launching.
class NativeComponents final : public ComponentHost {
public:
    NativeComponents(std::shared_ptr<download::ComponentSlot> slot, std::shared_ptr<extensions::ComponentServices> services)
        : slot_(std::move(slot)), services_(std::move(services)) {}

    void notify_window(bool foreground, double scale) override {
        extensions::notify_component_window(*slot_, foreground, scale);
    }
    void stop_active() override { extensions::stop_active_component(*slot_); }
    // A descriptor that fails to read returns its error text unchanged and launches nothing.
    std::expected<nlohmann::json, std::string> activate(const nlohmann::json& args) override {
        auto descriptor = download::read_descriptor(args);
        if (!descriptor) return std::unexpected(std::move(descriptor.error()));
        return extensions::launch_component(*slot_, services_, *descriptor);
    }
    boost::asio::awaitable<std::expected<nlohmann::json, std::string>> call(nlohmann::json request) override {
        // The slot lives as long as this object, which the calling task holds.
        co_return co_await extensions::extension_call(*slot_, std::move(request));
    }

private:
    std::shared_ptr<download::ComponentSlot> slot_;
    std::shared_ptr<extensions::ComponentServices> services_;
};

}  // namespace

std::shared_ptr<ComponentHost> make_native_components(const std::shared_ptr<AppState>& state,
                                                      extensions::ComponentTimings timings) {
    // The weak reference is taken before the services exist, so the routes built from it do not
    // keep the state alive.
    const std::weak_ptr<AppState> weak = state;
    auto services = make_with_state_events<extensions::ComponentServices>(state, [&](base::EventSink& events) {
        return extensions::ComponentServices{
            .events = events,
            .random = platform::system_random(),
            .routes = room_routes(weak),
            .main_window = [app = state->app] { return find_main_window(*app); },
            .env = read_process_env,
            .timings = timings};
    });
    // The host shares the state's existing slot rather than creating one.
    return std::make_shared<NativeComponents>(state->component_slot, std::move(services));
}

network::ComponentRouter link_component_router(std::weak_ptr<AppState> weak) {
    return [weak = std::move(weak)](const wire::Packet& packet) {
        const auto state = weak.lock();
        // Returns false when the state is gone or has no slot. Link frames carry no peer, hence
        // nullopt.
        return state && state->component_slot && extensions::route_to_component(*state->component_slot, packet, std::nullopt);
    };
}

udp::ComponentHooks udp_component_hooks(std::weak_ptr<AppState> weak) {
    return {.route_to_component =
                [weak](const wire::Packet& packet, std::string_view peer) {
                    const auto state = weak.lock();
                    // Works like the link router but passes the sending peer's id.
                    return state && state->component_slot && extensions::route_to_component(*state->component_slot, packet, peer);
                },
            .network_changed =
                [weak] {
                    const auto state = weak.lock();
                    // Without a state or slot, the notice is dropped.
                    if (state && state->component_slot) extensions::tell_network_changed(*state->component_slot);
                }};
}

}  // namespace vexa::main
