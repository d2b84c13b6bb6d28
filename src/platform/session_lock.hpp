#pragma once
// Whether the user's desktop session is locked.
namespace vexa::platform {

enum class SessionLockState { unlocked, locked, unknown };

class SessionLock {
public:
    virtual ~SessionLock() = default;
    // A session that is not the active one counts as locked.
    virtual SessionLockState query() = 0;
};

}  // namespace vexa::platform
