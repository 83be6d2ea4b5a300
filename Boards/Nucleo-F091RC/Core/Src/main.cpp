// Board entry: bring the board up, then run the boot core forever.
#include "boot.h"
#include "app.h"
#include "main.h"

int main(void) {
  AppInit();
  for (;;) {
    AppTask();
  }
}
