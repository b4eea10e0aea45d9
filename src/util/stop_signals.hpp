// Stop signals (what `timeout`, a supervisor or a closing terminal sends) that end the children
// we wait for before they end us.
#pragma once

#include "util/process.hpp"

#include <signal.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <vector>

namespace vantor::util {

// While it lives, the given signals cancel `stop` (util::ProcessCancel) instead of ending the
// process at once, so that the child of the run that watches it is ended first; while no run is
// under way (RunUnderWay) they end the process as they would have. A signal we were started with
// ignored stays ignored (nohup). One per process.
class StopSignals {
public:
  StopSignals(std::shared_ptr<ProcessCancel> stop, std::initializer_list<int> signals);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The signal that stopped us; 0 when none did.
  static int received();
  // Ends the process by the signal that stopped it, if one did.
  static void pass_on();

private:
  std::shared_ptr<ProcessCancel> stop_;
  std::vector<int> signals_;
  std::vector<struct sigaction> saved_;
  std::vector<bool> installed_;
};

// Marks the time a child that a stop signal must end first is running.
class RunUnderWay {
public:
  RunUnderWay();
  ~RunUnderWay();
  RunUnderWay(const RunUnderWay&) = delete;
  RunUnderWay& operator=(const RunUnderWay&) = delete;
};

} // namespace vantor::util
