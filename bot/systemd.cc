#include "bot/systemd.h"

#include <systemd/sd-daemon.h>

namespace quotebot::systemd {

// The socket stays in the environment (unset_environment 0), so that every
// later notice finds it too.
void NotifyReady() { sd_notify(0, "READY=1"); }
void NotifyReloading() { sd_notify(0, "RELOADING=1"); }
void NotifyStopping() { sd_notify(0, "STOPPING=1"); }

}  // namespace quotebot::systemd
