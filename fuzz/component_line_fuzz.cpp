// A component's output as the host reads it. The input's first two bytes (big-endian) are a line
// limit, 0 meaning the host's own of 8 MiB; the rest is what the component wrote. It goes from a
// file through the real line reader (8 KiB reads, the limit, the end of the output) twice: once
// under the input's limit against a plain splitting at line feeds, and once through the reader
// thread's body, against a component scoped to one room with two members and with calls 0 to 3
// waiting. Whatever it wrote, every page event must carry the component's session and none of the
// link's or the downloads' types and the last must report its end, every waiting call must be
// answered, every frame that leaves must be a valid frame of the scope's room without a reserved
// control key, and the subscriptions and the component's queue must stay within their bounds.
//
// The limit is the input's because a line past the host's own costs a second or more to read and
// handle: that one is the unit tests' (a line of exactly 8 MiB, and one byte more).
//
// max_len 20000: lines across two and more of the reader's 8 KiB reads.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "extensions/component_output.hpp"
#include "extensions/component_routing.hpp"
#include "extensions/testing/component_rig.hpp"
#include "wire/frame.hpp"

namespace {

using namespace vexa;
using namespace vexa::extensions;

const std::string ROOM = "0123456789abcdef0123456789abcdef";

struct Discard final : ReplySender {
    void send(CallOutcome) override {}
};

// A readable descriptor holding `bytes`, at its start.
platform::UniqueFd file_of(std::string_view bytes) {
    platform::UniqueFd fd(::memfd_create("component-output", MFD_CLOEXEC));
    if (fd.get() < 0) std::abort();
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) std::abort();
    return fd;
}

// The reader gives the output's lines in order, without their line feeds; a last line without one
// too unless it is empty; and stops at the first line that with its line feed passes the limit.
void check_lines(std::string_view output, std::size_t limit) {
    const auto fd = file_of(output);
    ComponentLineReader reader(fd.get(), limit);
    for (;;) {
        const auto feed = output.find('\n');
        const std::string_view expected = output.substr(0, feed);
        const bool fits = expected.size() + (feed == std::string_view::npos ? 0 : 1) <= limit;
        const bool ended = output.empty() || !fits;
        const auto line = reader.next();
        if (ended) {
            if (line) std::abort();
            return;
        }
        if (!line || *line != expected) std::abort();
        output = feed == std::string_view::npos ? std::string_view() : output.substr(feed + 1);
    }
}

void check_frame(const wire::Packet& packet) {
    if (!wire::encode_frame(packet)) std::abort();
    const auto control = wire::parse_control(packet.control);
    if (!control || control->find("roomId") != std::string_view(ROOM)) std::abort();
    for (const auto& [key, value] : *control)
        if (is_reserved_control_key(key)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t limit = std::size_t{data[0]} << 8 | data[1];
    const std::string_view output(reinterpret_cast<const char*>(data) + 2, size - 2);
    check_lines(output, limit == 0 ? MAX_COMPONENT_LINE : limit);

    testing::ServiceRig rig;
    testing::IdleComponent idle;
    auto& component = *idle.component;
    component.scope = {ROOM, {"a0000000000000000000000000000001", "b0000000000000000000000000000002"}};
    for (std::uint64_t id = 0; id < 4; ++id) component.pending_calls.emplace(id, std::make_unique<Discard>());
    rig.routes.direct_takes = size % 2 == 0;

    read_component_output(std::make_shared<ReadySignal>(), idle.component, rig.services, file_of(output));

    const auto events = rig.events.events();
    if (events.empty() || events.back().value("type", "") != "nativeFailure") std::abort();
    for (const auto& event : events) {
        if (!event.is_object() || event.value("componentSession", "") != component.session) std::abort();
        const auto type = event.find("type");
        if (type != event.end() && type->is_string() && is_reserved_event_type(type->get<std::string>())) std::abort();
        (void)component_line(event);
    }
    if (!component.pending_calls.empty()) std::abort();
    if (component.subscribed_types.size() > MAX_SUBSCRIBED_TYPES) std::abort();
    for (const auto& type : component.subscribed_types)
        if (type.size() > MAX_SUBSCRIBED_TYPE_LEN) std::abort();
    for (const auto& [peer, packet] : rig.routes.direct) {
        if (packet.kind != wire::KIND_PEER || !component.scope.members.contains(peer)) std::abort();
        check_frame(packet);
    }
    for (const auto& packet : rig.routes.queued) {
        if (packet.kind != wire::KIND_REQUEST) std::abort();
        check_frame(packet);
    }
    if (idle.drain().size() > COMPONENT_QUEUE_CAPACITY) std::abort();
    return 0;
}
