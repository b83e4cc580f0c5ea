#include "bot/systemd.h"

#include <systemd/sd-daemon.h>

#include <ctime>

namespace quotebot::systemd {

// The socket stays in the environment (unset_environment 0), so that every
// later notice finds it too.
void NotifyReady() { sd_notify(0, "READY=1"); }

// With the time the reload began, which service managers that track reloads
// by it require.
void NotifyReloading() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  sd_notifyf(0, "RELOADING=1\nMONOTONIC_USEC=%llu",
             static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
                 static_cast<unsigned long long>(now.tv_nsec) / 1000ULL);
}

void NotifyStopping() { sd_notify(0, "STOPPING=1"); }

}  // namespace quotebot::systemd
