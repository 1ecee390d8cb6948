// Tells the service manager (systemd, for a unit of Type=notify) how the
// front end stands: READY=1 once it listens with its extension started,
// STOPPING=1 when a stop begins, with a STATUS line each. Outside systemd
// (no NOTIFY_SOCKET) nothing is sent.
#pragma once

#include <string_view>

namespace pedidos {

void NotifyReady(std::string_view status) noexcept;
void NotifyStopping(std::string_view status) noexcept;

}  // namespace pedidos
