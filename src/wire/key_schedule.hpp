#pragma once
// The key schedule of every session: HKDF-SHA-256 into 72 bytes, split by role.
//
//   bytes 0-31 first key, 32-63 second key, 64-67 first key id, 68-71 second key id.
// The initiator sends with the first key and id and receives with the second; the responder the
// other way round, so each side's send matches the other's receive.
#include <cstddef>
#include <cstdint>
#include <span>

#include "wire/bytes.hpp"
#include "wire/session_cipher.hpp"

namespace vexa::wire {

inline constexpr std::size_t KEY_SCHEDULE_LEN = 72;
inline constexpr std::size_t SCHEDULE_IKM_LEN = 32;
inline constexpr std::size_t SCHEDULE_SALT_LEN = 32;

// HKDF-SHA-256 (RFC 5869) filling `out`. False, with `out` wiped, when `out` is longer than the
// 255 * 32 bytes HKDF can give.
bool hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::span<std::uint8_t> out);

// The 72 bytes of output are wiped before this returns.
SessionCipher derive_session_cipher(std::span<const std::uint8_t, SCHEDULE_IKM_LEN> ikm,
                                    std::span<const std::uint8_t, SCHEDULE_SALT_LEN> salt, ByteView info,
                                    bool initiator);

}  // namespace vexa::wire
