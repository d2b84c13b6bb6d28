#pragma once
// Page events of services that may outlive the application state: the link's tasks and the
// detached "vexa-udp" thread hold their service, not the state. Each such service gets a sink of
// its own that lives exactly as long as the service and forwards to the state's events while the
// state lives; after that its events are dropped.
#include <memory>

#include <nlohmann/json.hpp>

#include "main/app_state.hpp"
#include "base/event_sink.hpp"

namespace vexa::main {

class StateEventSink final : public base::EventSink {
public:
    explicit StateEventSink(std::weak_ptr<AppState> state) : state_(std::move(state)) {}
    void push(const nlohmann::json& event) override {
        const auto state = state_.lock();
        if (state && state->events) state->events->push(event);
    }

private:
    std::weak_ptr<AppState> state_;
};

// `Service` built from what `make_services(sink)` gives its constructor, together with that sink.
template <class Service, class MakeServices>
std::shared_ptr<Service> make_with_state_events(const std::shared_ptr<AppState>& state, MakeServices make_services) {
    struct Held {
        Held(std::weak_ptr<AppState> weak, MakeServices& make) : sink(std::move(weak)), service(make(sink)) {}
        StateEventSink sink;  // declared first: it goes after the service
        Service service;
    };
    auto held = std::make_shared<Held>(state, make_services);
    return std::shared_ptr<Service>(held, &held->service);
}

}  // namespace vexa::main
