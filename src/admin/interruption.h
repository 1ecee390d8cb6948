// BuildGuard: how a create is interrupted. SIGINT, SIGTERM and SIGHUP
// during a create only mark it interrupted; the create looks at the mark
// between its statements (BuildGuard::Check), drops what it built and fails
// with EInterrupted. Outside a create the signals keep their default action.
#pragma once

#include <stdexcept>
#include <string>

namespace pedidos::admin {

class EInterrupted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// While alive, the terminating signals mark the create interrupted.
class BuildGuard {
 public:
  explicit BuildGuard(std::string database);
  ~BuildGuard();
  BuildGuard(const BuildGuard&) = delete;
  BuildGuard& operator=(const BuildGuard&) = delete;

  // Throws EInterrupted when a signal came.
  void Check() const;
  // Called after each statement of the build.
  void AfterStatement();

 private:
  std::string database_;
  int statements_ = 0;
  int interrupt_after_ = 0;
};

}  // namespace pedidos::admin
