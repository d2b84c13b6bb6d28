#pragma once
// The session lock as logind reports it (LockedHint and Active of the caller's session).
#include <gio/gio.h>

#include <mutex>

#include "platform/session_lock.hpp"

namespace vexa::platform {

class LogindSessionLock final : public SessionLock {
public:
    LogindSessionLock() = default;
    ~LogindSessionLock() override;
    LogindSessionLock(const LogindSessionLock&) = delete;
    LogindSessionLock& operator=(const LogindSessionLock&) = delete;

    // Unknown when there is no system bus, no logind or no session of ours.
    SessionLockState query() override;

private:
    std::mutex mutex_;
    GDBusConnection* bus_ = nullptr;
    bool bus_failed_ = false;
};

}  // namespace vexa::platform
