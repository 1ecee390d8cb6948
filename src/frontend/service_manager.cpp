#include "frontend/service_manager.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace pedidos {
namespace {

// STATUS is one line: line ends in it would start other assignments.
void Notify(std::string_view state, std::string_view status) noexcept {
  try {
    std::string message(state);
    message += "\nSTATUS=";
    for (const char c : status) message.push_back(c == '\n' || c == '\r' ? ' ' : c);
    sd_notify(0, message.c_str());
  } catch (...) {
    sd_notify(0, std::string(state).c_str());
  }
}

}  // namespace

void NotifyReady(std::string_view status) noexcept { Notify("READY=1", status); }
void NotifyStopping(std::string_view status) noexcept { Notify("STOPPING=1", status); }

}  // namespace pedidos
