#pragma once
// Ending components and telling the running one about the window.
#include "download/component_slot.hpp"
#include "extensions/native_component.hpp"

namespace vexa::extensions {

// Marks the component ended (no "nativeFailure" follows), fails its waiting calls with
// "原生组件已停止", sends it "shutdown", and returns once the child has ended: after the grace
// period it is killed with its process group. Then the host lets go of its pipes (hang_up), so
// that its reader and writer end. Call with no slot lock held.
void stop_component(NativeComponent& component);

// Takes the running component, if any, out of the slot and stops it.
void stop_active_component(download::ComponentSlot& slot);

// Tells the running component whether the window is in the foreground and its scale factor; sends
// only when either differs from what it last heard (the scale compared in thousandths).
void notify_component_window(download::ComponentSlot& slot, bool foreground, double scale);

// The scale in whole thousandths, clamped to 0..4294967295 (not a number gives 0).
std::uint32_t scale_in_thousandths(double scale);

}  // namespace vexa::extensions
