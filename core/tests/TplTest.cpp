// TPL: raise and restore, the order in which queued notifications run, and
// the interrupt state through the CPU architectural protocol.
#include <string>
#include <vector>

#include "core/ArchProtocols.h"
#include "core/Event.h"
#include "core/Lock.h"
#include "core/tests/CoreTestFixture.h"
#include "lib/hal/Hal.h"
#include "lib/support/Debug.h"

namespace {

struct Ran {
  std::string Name;
  EFI_TPL Tpl;
};
std::vector<Ran> gRan;

struct Note {
  const char *Name;
  EFI_EVENT Signal = nullptr; // signalled from inside the notify function
};

void EFIAPI Record(EFI_EVENT, VOID *Context) {
  Note *N = (Note *)Context;
  gRan.push_back({N->Name, CurrentTpl()});
  if (N->Signal != nullptr) {
    SignalEvent(N->Signal);
    gRan.push_back({std::string("after signal in ") + N->Name, CurrentTpl()});
  }
}

class TplTest : public coretest::CoreTest {
protected:
  void SetUp() override { StartCore(); }
  EFI_EVENT MakeEvent(EFI_TPL Tpl, Note *N) {
    EFI_EVENT Event = nullptr;
    EXPECT_EQ(CreateEvent(EVT_NOTIFY_SIGNAL, Tpl, Record, N, &Event), EFI_SUCCESS);
    return Event;
  }
};

TEST_F(TplTest, RaiseIgnoresARequestToLower) {
  EXPECT_EQ(RaiseTPL(TPL_NOTIFY), (EFI_TPL)TPL_APPLICATION);
  EXPECT_EQ(RaiseTPL(TPL_CALLBACK), (EFI_TPL)TPL_NOTIFY);
  EXPECT_EQ(CurrentTpl(), (EFI_TPL)TPL_NOTIFY);
  RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(CurrentTpl(), (EFI_TPL)TPL_APPLICATION);
}

// Queued notifications run in RestoreTPL: highest TPL first, queueing order
// within a TPL, each at its own TPL.
TEST_F(TplTest, RestoreRunsHigherTplFirstAndQueueOrderWithin) {
  Note A{"A@8"}, B{"B@16"}, C{"C@8"}, D{"D@30"};
  EFI_EVENT EA = MakeEvent(TPL_CALLBACK, &A), EB = MakeEvent(TPL_NOTIFY, &B);
  EFI_EVENT EC = MakeEvent(TPL_CALLBACK, &C), ED = MakeEvent(TPL_TIMER_WORK, &D);
  EFI_TPL Old = RaiseTPL(TPL_HIGH_LEVEL);
  for (EFI_EVENT E : {EA, EB, EC, ED})
    SignalEvent(E);
  EXPECT_TRUE(gRan.empty());
  RestoreTPL(Old);
  ASSERT_EQ(gRan.size(), 4u);
  EXPECT_EQ(gRan[0].Name, "D@30");
  EXPECT_EQ(gRan[0].Tpl, (EFI_TPL)TPL_TIMER_WORK);
  EXPECT_EQ(gRan[1].Name, "B@16");
  EXPECT_EQ(gRan[1].Tpl, (EFI_TPL)TPL_NOTIFY);
  EXPECT_EQ(gRan[2].Name, "A@8");
  EXPECT_EQ(gRan[3].Name, "C@8");
  EXPECT_EQ(gRan[3].Tpl, (EFI_TPL)TPL_CALLBACK);
  EXPECT_EQ(CurrentTpl(), (EFI_TPL)TPL_APPLICATION);
}

// Queued at TPL_CALLBACK while at TPL_NOTIFY: held until the level drops,
// then run inside that RestoreTPL, not before.
TEST_F(TplTest, NotificationWaitsForTheLevelToDrop) {
  Note A{"A@8"};
  EFI_EVENT E = MakeEvent(TPL_CALLBACK, &A);
  EFI_TPL Old = RaiseTPL(TPL_NOTIFY);
  SignalEvent(E);
  EFI_TPL Mid = RaiseTPL(TPL_NOTIFY);
  RestoreTPL(Mid);
  EXPECT_TRUE(gRan.empty());
  RestoreTPL(Old);
  ASSERT_EQ(gRan.size(), 1u);
  EXPECT_EQ(gRan[0].Tpl, (EFI_TPL)TPL_CALLBACK);
}

// A TPL_CALLBACK notification that signals a TPL_NOTIFY event: the higher
// notification runs inside SignalEvent, before it returns.
TEST_F(TplTest, NestedSignalToAHigherTplRunsInsideSignalEvent) {
  Note Inner{"inner@16"};
  Note Outer{"outer@8", MakeEvent(TPL_NOTIFY, &Inner)};
  SignalEvent(MakeEvent(TPL_CALLBACK, &Outer));
  ASSERT_EQ(gRan.size(), 3u);
  EXPECT_EQ(gRan[0].Name, "outer@8");
  EXPECT_EQ(gRan[1].Name, "inner@16");
  EXPECT_EQ(gRan[1].Tpl, (EFI_TPL)TPL_NOTIFY);
  EXPECT_EQ(gRan[2].Name, "after signal in outer@8");
  EXPECT_EQ(gRan[2].Tpl, (EFI_TPL)TPL_CALLBACK);
}

// A lower one signalled from a higher notification waits for it to return.
TEST_F(TplTest, NestedSignalToALowerTplRunsAfterTheNotifyReturns) {
  Note Low{"low@8"};
  Note High{"high@16", MakeEvent(TPL_CALLBACK, &Low)};
  SignalEvent(MakeEvent(TPL_NOTIFY, &High));
  ASSERT_EQ(gRan.size(), 3u);
  EXPECT_EQ(gRan[0].Name, "high@16");
  EXPECT_EQ(gRan[1].Name, "after signal in high@16");
  EXPECT_EQ(gRan[2].Name, "low@8");
}

// ---- Interrupt state ----------------------------------------------------------

struct FakeCpu {
  EFI_CPU_ARCH_PROTOCOL Protocol = {};
  int Enables = 0;
  int Disables = 0;
  // An interrupt that arrives as the TickAt-th enable turns the flag on,
  // once: the tick the hardware may deliver right after any STI.
  int TickAt = 0;
  void (*Tick)() = nullptr;
};
FakeCpu gFakeCpu;

EFI_STATUS EFIAPI FakeEnable(EFI_CPU_ARCH_PROTOCOL *This) {
  EXPECT_EQ(This, &gFakeCpu.Protocol);
  ++gFakeCpu.Enables;
  if (gFakeCpu.Tick != nullptr && gFakeCpu.Enables == gFakeCpu.TickAt) {
    void (*Tick)() = gFakeCpu.Tick;
    gFakeCpu.Tick = nullptr;
    Tick();
  }
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FakeDisable(EFI_CPU_ARCH_PROTOCOL *This) {
  EXPECT_EQ(This, &gFakeCpu.Protocol);
  ++gFakeCpu.Disables;
  return EFI_SUCCESS;
}

struct FakeSmm {
  EFI_SMM_BASE2_PROTOCOL Protocol = {};
  BOOLEAN InSmm = FALSE;
  EFI_STATUS Status = EFI_SUCCESS;
};
FakeSmm gFakeSmm;

EFI_STATUS EFIAPI FakeInSmm(const EFI_SMM_BASE2_PROTOCOL *, BOOLEAN *InSmram) {
  *InSmram = gFakeSmm.InSmm;
  return gFakeSmm.Status;
}

class TplInterruptTest : public TplTest {
protected:
  void InstallCpu() {
    gFakeCpu.Protocol.EnableInterrupt = FakeEnable;
    gFakeCpu.Protocol.DisableInterrupt = FakeDisable;
    gCpu = &gFakeCpu.Protocol;
  }
  void InstallSmm(BOOLEAN InSmm, EFI_STATUS Status) {
    gFakeSmm.Protocol.InSmm = FakeInSmm;
    gFakeSmm.InSmm = InSmm;
    gFakeSmm.Status = Status;
    gSmmBase2 = &gFakeSmm.Protocol;
  }
};

// Before the CPU protocol exists, the interrupt flag stays as the earlier
// phase left it, whichever way that was.
TEST_F(TplInterruptTest, WithoutTheCpuProtocolTheFlagIsLeftAlone) {
  for (BOOLEAN Flag : {FALSE, TRUE}) {
    SetInterruptState(Flag);
    EFI_TPL Old = RaiseTPL(TPL_HIGH_LEVEL);
    EXPECT_EQ(GetInterruptState(), Flag);
    RestoreTPL(Old);
    EXPECT_EQ(GetInterruptState(), Flag);
  }
  SetInterruptState(FALSE);
}

TEST_F(TplInterruptTest, HighLevelDisablesAndLeavingItEnables) {
  InstallCpu();
  EFI_TPL Old = RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(gFakeCpu.Disables, 0);
  RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(gFakeCpu.Disables, 1);
  int EnablesBefore = gFakeCpu.Enables;
  RestoreTPL(Old);
  EXPECT_GT(gFakeCpu.Enables, EnablesBefore);
  EXPECT_EQ(gFakeCpu.Disables, 1);
}

// Inside system management mode, or when SMM cannot say, interrupts stay
// off below TPL_HIGH_LEVEL.
TEST_F(TplInterruptTest, SmmKeepsInterruptsOff) {
  InstallCpu();
  struct Case {
    BOOLEAN InSmm;
    EFI_STATUS Status;
    bool Enabled;
  } const Cases[] = {
      {TRUE, EFI_SUCCESS, false},
      {FALSE, EFI_DEVICE_ERROR, false},
      {FALSE, EFI_SUCCESS, true},
  };
  for (const Case &C : Cases) {
    InstallSmm(C.InSmm, C.Status);
    EFI_TPL Old = RaiseTPL(TPL_HIGH_LEVEL);
    int Before = gFakeCpu.Enables;
    RestoreTPL(Old);
    EXPECT_EQ(gFakeCpu.Enables > Before, C.Enabled) << "InSmm " << (int)C.InSmm;
  }
}

// A notification taken off its queue is called with the queue lock free and
// interrupts on. A tick there may run a higher notification that closes
// the event (and makes another one, which may reuse its pool block): the
// closed event's notify function must then not be called, wherever the
// tick lands.
struct Closing {
  EFI_EVENT Target = nullptr;
  EFI_EVENT Closer = nullptr;
  EFI_EVENT Replacement = nullptr;
  bool Closed = false;
  int Called = 0;
  int CalledAfterClose = 0;
};
Closing gClosing;

void EFIAPI TargetNotify(EFI_EVENT, VOID *Context) {
  Closing *C = (Closing *)Context;
  if (C->Closed)
    ++C->CalledAfterClose;
  else
    ++C->Called;
}

void EFIAPI CloseTarget(EFI_EVENT, VOID *Context) {
  Closing *C = (Closing *)Context;
  EXPECT_EQ(CloseEvent(C->Target), EFI_SUCCESS);
  C->Closed = true;
  // The usual re-arm: a new event with the same function and context.
  EXPECT_EQ(CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TargetNotify, C, &C->Replacement),
            EFI_SUCCESS);
}

// The timer interrupt's handler: at TPL_HIGH_LEVEL it signals, and the
// notification runs as it restores the interrupted level.
void TickThatCloses() {
  EFI_TPL Old = RaiseTPL(TPL_HIGH_LEVEL);
  SignalEvent(gClosing.Closer);
  RestoreTPL(Old);
}

TEST_F(TplInterruptTest, AnEventClosedByATickBeforeItsCallIsNotCalled) {
  InstallCpu();
  int Rows = 0;
  for (int TickAt = 1;; ++TickAt) {
    gClosing = {};
    ASSERT_EQ(
        CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TargetNotify, &gClosing, &gClosing.Target),
        EFI_SUCCESS);
    ASSERT_EQ(CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CloseTarget, &gClosing, &gClosing.Closer),
              EFI_SUCCESS);
    gFakeCpu.Enables = 0;
    gFakeCpu.TickAt = TickAt;
    gFakeCpu.Tick = TickThatCloses;
    EXPECT_EQ(SignalEvent(gClosing.Target), EFI_SUCCESS);
    bool Landed = gFakeCpu.Tick == nullptr;
    gFakeCpu.Tick = nullptr;
    if (!Landed) {
      // The tick came after the whole signal: the target ran, once.
      EXPECT_EQ(gClosing.Called, 1) << "tick at enable " << TickAt;
      EXPECT_EQ(CloseEvent(gClosing.Target), EFI_SUCCESS);
      EXPECT_EQ(CloseEvent(gClosing.Closer), EFI_SUCCESS);
      break;
    }
    ++Rows;
    EXPECT_TRUE(gClosing.Closed) << "tick at enable " << TickAt;
    EXPECT_EQ(gClosing.CalledAfterClose, 0) << "tick at enable " << TickAt;
    EXPECT_LE(gClosing.Called, 1) << "tick at enable " << TickAt;
    EXPECT_EQ(CloseEvent(gClosing.Replacement), EFI_SUCCESS);
    EXPECT_EQ(CloseEvent(gClosing.Closer), EFI_SUCCESS);
  }
  // The signal turns interrupts on more than once: the tick landed before
  // the dequeue, between the dequeue and the call, and after it.
  EXPECT_GE(Rows, 3);
}

// ---- Locks --------------------------------------------------------------------

TEST_F(TplTest, LockRaisesAndRestoresTheHoldersLevel) {
  CoreLock Lock = CORE_LOCK_INIT(TPL_NOTIFY);
  EFI_TPL Old = RaiseTPL(TPL_CALLBACK);
  AcquireCoreLock(&Lock);
  EXPECT_EQ(CurrentTpl(), (EFI_TPL)TPL_NOTIFY);
  EXPECT_EQ(Lock.State, CORE_LOCK_ACQUIRED);
  EXPECT_EQ(Lock.OwnerTpl, (EFI_TPL)TPL_CALLBACK);
  EXPECT_FALSE(AcquireCoreLockOrFail(&Lock));
  EXPECT_EQ(CurrentTpl(), (EFI_TPL)TPL_NOTIFY);
  ReleaseCoreLock(&Lock);
  EXPECT_EQ(CurrentTpl(), (EFI_TPL)TPL_CALLBACK);
  RestoreTPL(Old);
}

// Acquiring a held lock would overwrite the holder's saved level: a
// programming error that debug builds stop at.
TEST_F(TplTest, AcquiringAHeldLockAssertsInDebugBuilds) {
  if (!FW_ASSERTS_ENABLED)
    GTEST_SKIP() << "assertions are compiled out";
  CoreLock Lock = CORE_LOCK_INIT(TPL_NOTIFY);
  // The failed assertion is an exception, which waits for a debugger that
  // this board never brings: the run's time limit ends it.
  EXPECT_DEATH(
      {
        emu::Machine &M = emu::Machine::Current();
        M.SetTimeLimit(M.Time().NowPs() + 100 * emu::kPsPerMs);
        AcquireCoreLock(&Lock);
        AcquireCoreLock(&Lock);
      },
      "time limit");
}

} // namespace
