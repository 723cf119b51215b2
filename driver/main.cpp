// Entry point: the tool takes no arguments; the working folder is the input.
#include "driver/driver.h"
#include "platform/interruption.h"

int main() {
  watchForInterruptions();
  return runRecovery();
}
