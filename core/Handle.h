// The handle and protocol database: what the rest of the core uses of it.
// The database itself (handles, protocol entries, open records and the
// protocol-notify registrations) comes with the protocol services; until
// then there is nothing to scan, and these calls keep their place.
#pragma once
#include "core/Lock.h"

// Guards handles, protocol entries, interfaces, open records and
// protocol-notify registrations.
extern CoreLock gProtocolDatabaseLock;

// Removes and frees every protocol-notify registration that names Event
// (CloseEvent calls it before the event record is freed, so that no later
// install signals a dead event). Takes gProtocolDatabaseLock itself.
void RemoveEventNotifyRegistrations(EFI_EVENT Event);
