#pragma once
// A running native component: its process, pipes, session and pending calls. The slot that
// holds it is download::ComponentSlot (download/component_slot.hpp).

namespace vexa::extensions {

// Defined by the component launch.
struct NativeComponent;

}  // namespace vexa::extensions
