/*
 * Answers whether the caller's logind session is locked by reading its properties over the system
 * bus. The bus connection is opened on the first query and kept for later ones, and one mutex
 * serialises queries so they share it.
 */
#include "platform/webkit/logind_session_lock.hpp"

namespace vexa::platform {

namespace {
// Keeps a lock check from stalling its caller: a logind that does not answer within 250 ms gives
// unknown.
constexpr int QUERY_TIMEOUT_MS = 250;
}

LogindSessionLock::~LogindSessionLock() {
    if (bus_) g_object_unref(bus_);
}

SessionLockState LogindSessionLock::query() {
    std::lock_guard lock(mutex_);
    if (!bus_ && !bus_failed_) {
        bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
        bus_failed_ = bus_ == nullptr;  // no system bus now means none later: stop asking
    }
    if (!bus_) return SessionLockState::unknown;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.login1", "/org/freedesktop/login1/session/auto", "org.freedesktop.DBus.Properties",
        "GetAll", g_variant_new("(s)", "org.freedesktop.login1.Session"), G_VARIANT_TYPE("(a{sv})"),
        G_DBUS_CALL_FLAGS_NONE, QUERY_TIMEOUT_MS, nullptr, nullptr);
    if (!reply) return SessionLockState::unknown;
    GVariant* properties = g_variant_get_child_value(reply, 0);
    gboolean active = FALSE;
    gboolean locked = FALSE;
    const bool has_active = g_variant_lookup(properties, "Active", "b", &active);
    const bool has_locked = g_variant_lookup(properties, "LockedHint", "b", &locked);
    g_variant_unref(properties);
    g_variant_unref(reply);
    // Both properties must be present. A session that is not the active one counts as locked, as
    // does one whose LockedHint is set.
    if (!has_active || !has_locked) return SessionLockState::unknown;
    if (!active || locked) return SessionLockState::locked;
    return SessionLockState::unlocked;
}

}  // namespace vexa::platform
