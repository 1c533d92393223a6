// Handle and protocol database: the lock and the event-close hook. The
// records and services arrive with the protocol services.
#include "core/Handle.h"

constinit CoreLock gProtocolDatabaseLock = CORE_LOCK_INIT(TPL_NOTIFY);

void RemoveEventNotifyRegistrations(EFI_EVENT Event) {
  // No registration can exist before RegisterProtocolNotify does: the scan
  // of every protocol entry's notify list belongs here once they do.
  (void)Event;
}
