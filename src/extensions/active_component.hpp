#pragma once
// The slot's running component, cloned under the slot's lock, which is released at once.
#include <memory>

#include "download/component_slot.hpp"
#include "extensions/native_component.hpp"

namespace vexa::extensions {

std::shared_ptr<NativeComponent> active_component(download::ComponentSlot& slot);

}  // namespace vexa::extensions
