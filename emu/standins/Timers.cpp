// The timer, metronome and watchdog architectural protocols, all on the
// machine's virtual clock.
//
// Timer: a periodic machine event asserts the timer's interrupt source; the
// machine takes the interrupt at a safe point while the interrupt flag is
// set, and the handler calls the registered notify function with the
// period, at TPL_HIGH_LEVEL as a timer driver's interrupt handler does.
// Ticks that fall due while interrupts are off are latched as one, as an
// interrupt controller latches its request line.
//
// Watchdog: an expiry event; on expiry the registered handler runs and the
// run ends as a watchdog reset, whatever the interrupt flag.
#include "emu/machine/Machine.h"
#include "emu/standins/Internal.h"

namespace emu::standins {

namespace {

constexpr uint64_t kPsPer100Ns = 100'000;

Machine &M() {
  return Machine::Current();
}

// ---- Timer ----------------------------------------------------------------------

TimerStandIn &Timer() {
  return StandIns().Timer;
}

void OnTimerInterrupt() {
  TimerStandIn &T = Timer();
  // A request latched before the timer was stopped is dropped, unless it
  // is a soft interrupt.
  if (T.Period == 0 && !T.SoftPending)
    return;
  T.SoftPending = false;
  if (T.Handler == nullptr)
    return;
  ++T.Ticks;
  T.LastTickPs = M().Time().NowPs();
  EFI_BOOT_SERVICES *Bs = StandIns().BootServices;
  bool RaiseTpl = Bs != nullptr && Bs->RaiseTPL != nullptr && Bs->RestoreTPL != nullptr;
  EFI_TPL Old = RaiseTpl ? Bs->RaiseTPL(TPL_HIGH_LEVEL) : 0;
  T.Handler(T.Period);
  if (RaiseTpl)
    Bs->RestoreTPL(Old);
}

int TimerSource() {
  TimerStandIn &T = Timer();
  if (T.Source < 0)
    T.Source = M().AddInterruptSource("timer", OnTimerInterrupt);
  return T.Source;
}

// The next due time keeps the phase of the previous one, so that ticks do
// not drift with the safe points at which they are taken.
void ScheduleTick(uint64_t DuePs) {
  Timer().EventId = M().Events().ScheduleAt(DuePs, [DuePs] {
    TimerStandIn &T = Timer();
    T.EventId = 0;
    M().AssertInterrupt(TimerSource());
    ScheduleTick(DuePs + T.Period * kPsPer100Ns);
  });
}

void CancelTick() {
  TimerStandIn &T = Timer();
  if (T.EventId != 0)
    M().Events().Cancel(T.EventId);
  T.EventId = 0;
}

// The timer and the watchdog each take one handler: registering over a
// handler, or clearing when there is none, is refused.
template <class Notify> EFI_STATUS RegisterSingleHandler(Notify &Slot, Notify Handler) {
  if (Handler == nullptr && Slot == nullptr)
    return EFI_INVALID_PARAMETER;
  if (Handler != nullptr && Slot != nullptr)
    return EFI_ALREADY_STARTED;
  Slot = Handler;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TimerRegisterHandler(EFI_TIMER_ARCH_PROTOCOL *, EFI_TIMER_NOTIFY NotifyFunction) {
  return RegisterSingleHandler(Timer().Handler, NotifyFunction);
}

EFI_STATUS EFIAPI TimerSetTimerPeriod(EFI_TIMER_ARCH_PROTOCOL *, UINT64 TimerPeriod) {
  TimerStandIn &T = Timer();
  CancelTick();
  if (TimerPeriod == 0) {
    T.Period = 0;
    return EFI_SUCCESS;
  }
  if (TimerPeriod < kMinTimerPeriod)
    TimerPeriod = kMinTimerPeriod;
  if (TimerPeriod > kMaxTimerPeriod)
    TimerPeriod = kMaxTimerPeriod;
  TimerSource();
  T.Period = TimerPeriod;
  ScheduleTick(M().Time().NowPs() + TimerPeriod * kPsPer100Ns);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TimerGetTimerPeriod(EFI_TIMER_ARCH_PROTOCOL *, UINT64 *TimerPeriod) {
  if (TimerPeriod == nullptr)
    return EFI_INVALID_PARAMETER;
  *TimerPeriod = Timer().Period;
  return EFI_SUCCESS;
}

// Raises the timer's request as the hardware would: taken at the next safe
// point with interrupts on (this call is one).
EFI_STATUS EFIAPI TimerGenerateSoftInterrupt(EFI_TIMER_ARCH_PROTOCOL *) {
  TimerStandIn &T = Timer();
  ++T.SoftInterrupts;
  T.SoftPending = true;
  M().AssertInterrupt(TimerSource());
  M().SafePoint();
  return EFI_SUCCESS;
}

// ---- Metronome ------------------------------------------------------------------

// The record's TickPeriod is read at each call: a test may change it.
EFI_STATUS EFIAPI MetronomeWaitForTick(EFI_METRONOME_ARCH_PROTOCOL *, UINT32 TickNumber) {
  MetronomeStandIn &S = StandIns().Metronome;
  ++S.Calls;
  S.TicksWaited += TickNumber;
  WaitVirtualTime((uint64_t)TickNumber * S.Protocol.TickPeriod * kPsPer100Ns);
  return EFI_SUCCESS;
}

// ---- Watchdog -------------------------------------------------------------------

WatchdogStandIn &Watchdog() {
  return StandIns().Watchdog;
}

void OnWatchdogExpired() {
  WatchdogStandIn &W = Watchdog();
  W.EventId = 0;
  W.Expired = true;
  if (W.Handler != nullptr)
    W.Handler(W.Period);
  M().EndRun(Outcome::Watchdog, 0, "the watchdog timer expired");
}

EFI_STATUS EFIAPI WatchdogRegisterHandler(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL *,
                                          EFI_WATCHDOG_TIMER_NOTIFY NotifyFunction) {
  return RegisterSingleHandler(Watchdog().Handler, NotifyFunction);
}

EFI_STATUS EFIAPI WatchdogSetTimerPeriod(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL *, UINT64 TimerPeriod) {
  WatchdogStandIn &W = Watchdog();
  W.PeriodCalls.push_back(TimerPeriod);
  if (W.EventId != 0)
    M().Events().Cancel(W.EventId);
  W.EventId = 0;
  W.Period = TimerPeriod;
  W.ExpiresPs = 0;
  if (TimerPeriod == 0)
    return EFI_SUCCESS;
  // A period too long to express in picoseconds from now never expires
  // within the run: saturate rather than wrap to an early expiry.
  uint64_t Now = M().Time().NowPs();
  W.ExpiresPs =
      TimerPeriod > (UINT64_MAX - Now) / kPsPer100Ns ? UINT64_MAX : Now + TimerPeriod * kPsPer100Ns;
  W.EventId = M().Events().ScheduleAt(W.ExpiresPs, OnWatchdogExpired);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI WatchdogGetTimerPeriod(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL *, UINT64 *TimerPeriod) {
  if (TimerPeriod == nullptr)
    return EFI_INVALID_PARAMETER;
  *TimerPeriod = Watchdog().Period;
  return EFI_SUCCESS;
}

} // namespace

void WaitVirtualTime(uint64_t Ps) {
  Machine &Mach = M();
  uint64_t Now = Mach.Time().NowPs();
  uint64_t Target = Ps > UINT64_MAX - Now ? UINT64_MAX : Now + Ps;
  // What fell due before the wait runs at its own time, not at the first step.
  Mach.SafePoint();
  Now = Mach.Time().NowPs();
  do {
    // Step to the next event, or straight to the end when the next one is
    // already due but cannot run here (inside an interrupt handler the
    // machine takes no safe points).
    std::optional<uint64_t> Due = Mach.Events().NextDue();
    uint64_t Step = Due && *Due > Now && *Due < Target ? *Due : Target;
    Mach.Time().AdvanceTo(Step);
    Mach.SafePoint();
    Now = Mach.Time().NowPs();
  } while (Now < Target);
}

namespace internal {

void InitTimers(StandInState &S) {
  S.Timer.Protocol = {TimerRegisterHandler, TimerSetTimerPeriod, TimerGetTimerPeriod,
                      TimerGenerateSoftInterrupt};
  S.Metronome.Protocol = {MetronomeWaitForTick, kMetronomeTickPeriod};
  S.Watchdog.Protocol = {WatchdogRegisterHandler, WatchdogSetTimerPeriod, WatchdogGetTimerPeriod};
}

void StartTimer() {
  TimerSetTimerPeriod(&Timer().Protocol, kDefaultTimerPeriod);
}

} // namespace internal

} // namespace emu::standins
