#include "boot.h"

// Placeholder until the entry window lands.
void BackDoorInit(void) {}
void BackDoorCheck(void) {}
void BackDoorRestartTimer(void) {}
