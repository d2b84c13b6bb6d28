// Protected saves on any bytes, under a key made for this run: a save file of any content reads as
// a save or as the read failure, never more; any text a write accepts reads back unchanged.
//
// max_len 278530: the first byte and one byte over the largest save file; a text one byte over
// the write limit fits too.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "extensions/secure_store.hpp"

static_assert(278530 == 1 + vexa::extensions::MAX_SAVE_FILE + 1);

namespace {

vexa::extensions::SecureStore& store() {
    static vexa::extensions::SecureStore* made = [] {
        std::string dir = (std::filesystem::temp_directory_path() / "vexa-save-fuzz-XXXXXX").string();
        if (::mkdtemp(dir.data()) == nullptr) std::abort();
        static const std::filesystem::path made_dir = dir;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(made_dir, ignored);
        });
        return new vexa::extensions::SecureStore(
            dir, vexa::extensions::SaveProtection(std::filesystem::path(dir) / "key" / "save.key",
                                                  vexa::platform::system_random()));
    }();
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexa::extensions;
    if (size == 0) return 0;
    auto& saves = store();
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) {
        // The rest is a text the page writes.
        if (!secure_write(saves, "fuzz", bytes)) return 0;
        const auto back = secure_read(saves, "fuzz");
        if (!back || !*back) {
            // A delete request leaves nothing to read; anything else must come back.
            if (back && !*back) return 0;
            std::abort();
        }
        if (**back != bytes) std::abort();
        return 0;
    }
    // The rest is what lies in the save file.
    std::ofstream(secure_save_path(saves, "fuzz").value(), std::ios::binary | std::ios::trunc) << bytes;
    const auto read = secure_read(saves, "fuzz");
    if (read && *read && !check_save_text(**read)) std::abort();
    if (!read && read.error() != save_text::READ_FAILED) std::abort();
    return 0;
}
