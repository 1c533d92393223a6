// A PE32 (IA32) image: the core loads and relocates it, and refuses to
// start it. Built for i686 on its own (the firmware's libraries are
// x86-64), so it carries no entry stub; the pointer table gives it
// HIGHLOW relocations.
extern "C" {

static int mValue = 1;
int *volatile mPointers[] = {&mValue, &mValue};

unsigned long long ImageProbeIa32Entry(void *, void *) {
  return (unsigned long long)*mPointers[0];
}
}
