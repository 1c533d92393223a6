// The core's own gauges in the performance log. Until the log exists they
// record nothing; their callers already stand where the gauges belong.
//
//   StartGaugeEx(Binding->DriverBindingHandle, "DB:Start:", NULL, 0, 0);
//   Status = Binding->Start(Binding, Controller, Remaining);
//   EndGaugeEx(Binding->DriverBindingHandle, "DB:Start:", NULL, 0, 0);
#pragma once
#include "uefi/UefiBaseType.h"

// TimeStamp 0: now. Token and Module may be NULL (empty).
EFI_STATUS EFIAPI StartGaugeEx(const VOID *Handle, const CHAR8 *Token, const CHAR8 *Module,
                               UINT64 TimeStamp, UINT32 Identifier);
EFI_STATUS EFIAPI EndGaugeEx(const VOID *Handle, const CHAR8 *Token, const CHAR8 *Module,
                             UINT64 TimeStamp, UINT32 Identifier);
