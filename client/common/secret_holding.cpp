#include "secret_holding.h"

#include <sys/prctl.h>

void hold_secrets_undumpable() {
  // It cannot fail for these arguments; a kernel that refused would leave the
  // process as dumpable as any other, which is no reason not to run.
  static_cast<void>(::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0));
}
