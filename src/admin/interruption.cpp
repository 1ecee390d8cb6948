#include "admin/interruption.h"

#include <signal.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "data/sql_connection.h"

namespace pedidos::admin {
namespace {

// Signals that end a create: they only mark it interrupted, and the create
// drops what it built before it fails. Outside a create they keep their
// default action.
volatile std::sig_atomic_t g_building = 0;
volatile std::sig_atomic_t g_interrupted = 0;

void OnTerminatingSignal(int signal_number) {
  if (g_building != 0) {
    g_interrupted = signal_number;
    return;
  }
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// The Firebird client, on its first attach, puts a handler of its own in
// front of SIGINT's and SIGTERM's and, when one arrives, ends every
// attachment from a thread of its own before passing the signal on; the
// create needs its attachment to drop the database. So the tool refuses
// every shutdown the client would make because of a signal.
void TakeTerminatingSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    RefuseDatabaseClientShutdownOnSignals();
    struct sigaction action {};
    action.sa_handler = OnTerminatingSignal;
    // The calls the signal interrupts go on; the build looks at the mark
    // between its statements.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP})
      sigaction(signal_number, &action, nullptr);
  });
}

}  // namespace

BuildGuard::BuildGuard(std::string database) : database_(std::move(database)) {
  TakeTerminatingSignals();
  g_interrupted = 0;
  g_building = 1;
  // A test hook: PEDIDOS_ADMIN_TEST_INTERRUPT_AFTER=N sends this process
  // SIGINT once N statements of the build have run, a point reliably in
  // the middle of it.
  if (const char* after = std::getenv("PEDIDOS_ADMIN_TEST_INTERRUPT_AFTER")) {
    interrupt_after_ = std::atoi(after);
  }
}

BuildGuard::~BuildGuard() { g_building = 0; }

void BuildGuard::Check() const {
  if (g_interrupted != 0) {
    throw EInterrupted("interrupted (signal " + std::to_string(g_interrupted) +
                       "); no database was created at " + database_);
  }
}

void BuildGuard::AfterStatement() {
  if (++statements_ == interrupt_after_) std::raise(SIGINT);
  Check();
}

}  // namespace pedidos::admin
