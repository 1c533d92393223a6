// Small helpers the device models share: the bits an access of a given
// width carries (WidthMask), and host::Hex, with which their fault lines
// write addresses and values in its Alternate style.
#pragma once
#include "emu/machine/Bus.h"
#include "tools/common/Hex.h"
