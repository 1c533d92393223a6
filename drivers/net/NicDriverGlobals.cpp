// The network driver's module globals (constant-initialised: nothing
// depends on the order of start-up for their being valid).
#include "NicDriver.h"
#include "NicHw.h"

UINT64 TscTicksPerSecond = 0;

// The entry sets the image and binding handles.
EFI_DRIVER_BINDING_PROTOCOL gNicDriverBinding = {
    NicDriverSupported, NicDriverStart, NicDriverStop, NIC_DRIVER_VERSION, nullptr, nullptr,
};

CHAR16 DriverNameBuffer[NIC_DRIVER_NAME_LENGTH] = {};
