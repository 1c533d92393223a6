// The start of every fuzz target that runs core services: the machine,
// test RAM where the core tests place it, and the core's memory seeded from
// a HOB list that describes it. Aborts when any of it cannot be had.
//
//   extern "C" int LLVMFuzzerInitialize(int *, char ***) {
//     const void *HobList = StartFuzzCoreMemory();
//     ... install what the target calls ...
//   }
#pragma once

const void *StartFuzzCoreMemory();
