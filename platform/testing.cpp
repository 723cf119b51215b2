// The environment is read here and nowhere else in the product, and only
// when main asks: never while static objects are being made.
#include "platform/testing.h"

#include <cstdlib>

void readTestSwitches() {
  setKernelCopyAllowed(std::getenv("PRORESCUE_TEST_BUFFERED_ROAD") == nullptr);
  setSharingAssumed(std::getenv("PRORESCUE_TEST_ASSUME_SHARING") != nullptr);
  setReadBackHold(std::getenv("PRORESCUE_TEST_HOLD_READ_BACK"));
}
