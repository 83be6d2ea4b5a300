#include "boot.h"
#include "app.h"

void AppInit(void) { BootInit(); }

void AppTask(void) { BootTask(); }
