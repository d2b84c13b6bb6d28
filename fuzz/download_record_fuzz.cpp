// The page's download records on any text: whatever reads and passes the component rule names a
// file inside the components folder and nowhere else.
//
// max_len 4096: records have no length limit of their own; real ones are a few hundred bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "download/artifact.hpp"
#include "download/component_slot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexa::download;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto args = nlohmann::json::array({text});
    (void)read_artifact(args);
    const auto descriptor = read_descriptor(args);
    if (!descriptor || !check_descriptor(*descriptor)) return 0;
    const auto path = component_exe_path("/data", *descriptor);
    if (!path || path->parent_path() != "/data/components" || path->filename().string().size() != 68) std::abort();
    return 0;
}
