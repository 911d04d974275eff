#include "store/WriteQueue.h"

namespace kavreno {

void TWriteQueue::Enter() {
  TMutexLock lock(FMutex);
  if (!FHeld && FWaiters.empty()) {
    FHeld = true;
    return;
  }
  TWaiter waiter;
  FWaiters.push_back(&waiter);
  while (!waiter.turn) lock.Wait(waiter.wake);
}

void TWriteQueue::Leave() {
  TMutexLock lock(FMutex);
  if (FWaiters.empty()) {
    FHeld = false;
    return;
  }
  // The turn passes straight to the longest waiter, so no later arrival can
  // slip in between. It is woken under the lock: its waiter lives on its
  // stack and goes as soon as it sees its turn.
  TWaiter* next = FWaiters.front();
  FWaiters.pop_front();
  next->turn = true;
  next->wake.notify_one();
}

bool TWriteQueue::TryTakeBigPlace() {
  TMutexLock lock(FMutex);
  if (FBigWrites >= FLimits.maxBigWrites) return false;
  ++FBigWrites;
  return true;
}

void TWriteQueue::ReleaseBigPlace() {
  TMutexLock lock(FMutex);
  if (FBigWrites > 0) --FBigWrites;
}

size_t TWriteQueue::Waiting() const {
  TMutexLock lock(FMutex);
  return FWaiters.size();
}

size_t TWriteQueue::BigWrites() const {
  TMutexLock lock(FMutex);
  return FBigWrites;
}

}  // namespace kavreno
