// A loopback TCP port that was free a moment ago: bound to port 0, read back
// and closed again. Another process may take it before the caller does, so
// it suits servers the test starts at once, and addresses that must find no
// listener. 0 when no port could be had.
#pragma once

namespace pedidos::testing {

[[nodiscard]] int FreeLoopbackPort();

}  // namespace pedidos::testing
