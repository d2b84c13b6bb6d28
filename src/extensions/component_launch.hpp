#pragma once
// Starting a verified native component as a child process and waiting for it to become ready.
#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "extensions/component_services.hpp"
#include "download/component_slot.hpp"

namespace vexa::extensions {

// Checks the descriptor and the executable (size and SHA-256), stops the running component, starts
// the new one with the start message {"directory","parent","scale"}, waits for its ready line and
// puts it in the slot. Answers {"ready":true,"session":...} or the step's text. Blocks for up to
// the ready limit plus a stop; run it on the blocking pool.
std::expected<nlohmann::json, std::string> launch_component(download::ComponentSlot& slot,
                                                            const std::shared_ptr<ComponentServices>& services,
                                                            const download::Descriptor& descriptor);

// The start message for a component whose data folder is `directory`; nothing when the folder's
// path is not valid UTF-8 (it could not be written as a JSON text).
std::optional<nlohmann::json> component_start(const std::filesystem::path& directory, std::uint64_t parent, double scale);

}  // namespace vexa::extensions
