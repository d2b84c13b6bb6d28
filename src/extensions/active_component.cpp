/*
 * Returns a shared copy of the slot's component, taken under the slot's mutex, so it stays alive
 * after unlocking.
 */
#include "extensions/active_component.hpp"

namespace vexa::extensions {

std::shared_ptr<NativeComponent> active_component(download::ComponentSlot& slot) {
    std::lock_guard lock(slot.active.mutex);
    return slot.active.component;
}

}  // namespace vexa::extensions
