/* Force-included into every native firmware translation unit: firmware code
   lands in its own output section, so that the exception bridge can tell a
   fault in firmware (delivered through the firmware's IDT) from a fault in
   the simulator itself (a host crash). */
#pragma clang section text = "fwtext"
