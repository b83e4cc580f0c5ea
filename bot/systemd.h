// Readiness and state notices to the service manager (systemd's Type=notify
// protocol, through libsystemd). Outside such a service, with no
// NOTIFY_SOCKET in the environment, each call does nothing.
#pragma once

namespace quotebot::systemd {

// The service is serving: after "Bot started", and after a reload.
void NotifyReady();
// A catalogue reload has begun.
void NotifyReloading();
// The service is shutting down.
void NotifyStopping();

}  // namespace quotebot::systemd
