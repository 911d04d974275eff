#pragma once
// TWriteQueue: the writers of one process take turns at the database in the
// order they arrive, before any of them asks SQLite for the write lock. SQLite's
// own busy wait sleeps and retries and is not fair, so a rush of writers on
// many connections left some of them waiting out the busy timeout; behind this
// queue only one connection of the process asks at a time, and the busy
// timeout is met only when another process holds the file.
//
// It also counts the big writes (batches of many rows) that are waiting or
// writing: each holds its web module for long, and so do the writes queued
// behind it, so only a few may be under way at once and the other modules stay
// free for reads. Small writes pass the queue in a few milliseconds each and
// are bounded only by the number of web modules.
//
// One object per process and database, shared by every data module
// (TStoreOptions::writeQueue); thread-safe.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "base/ThreadSafety.h"

namespace kavreno {

class TWriteQueue {
 public:
  struct TLimits {
    // A write whose body is larger than this, or that has more rows, is a
    // big write: a batch or reorder of some thousands of rows.
    size_t bigWriteBytes = 64 * 1024;
    size_t bigWriteRows = 500;
    // At most this many big writes wait or write at once.
    size_t maxBigWrites = 8;
  };

  TWriteQueue() : TWriteQueue(TLimits{}) {}
  explicit TWriteQueue(TLimits limits) : FLimits(limits) {}
  TWriteQueue(const TWriteQueue&) = delete;
  TWriteQueue& operator=(const TWriteQueue&) = delete;

  const TLimits& Limits() const { return FLimits; }

  // Waits until every writer that arrived earlier has left; then the caller
  // is the process's one writer until Leave.
  void Enter();
  void Leave();

  // The turn of one writer, from Enter to destruction (or Leave).
  class TTurn {
   public:
    explicit TTurn(TWriteQueue* queue) : FQueue(queue) {
      if (FQueue) FQueue->Enter();
    }
    ~TTurn() { Leave(); }
    TTurn(const TTurn&) = delete;
    TTurn& operator=(const TTurn&) = delete;
    void Leave() {
      if (FQueue) FQueue->Leave();
      FQueue = nullptr;
    }

   private:
    TWriteQueue* FQueue;
  };

  // A place among the big writes: taken (true) while fewer than maxBigWrites
  // hold one, else refused at once.
  bool TryTakeBigPlace();
  void ReleaseBigPlace();

  // Writers waiting for their turn, and big writes holding a place (for tests
  // and the benchmark).
  size_t Waiting() const;
  size_t BigWrites() const;

 private:
  struct TWaiter {
    std::condition_variable wake;
    bool turn = false;  // read and set under the queue's FMutex
  };

  const TLimits FLimits;
  mutable TMutex FMutex;
  bool FHeld GUARDED_BY(FMutex) = false;
  std::deque<TWaiter*> FWaiters GUARDED_BY(FMutex);  // in order of arrival
  size_t FBigWrites GUARDED_BY(FMutex) = 0;
};

}  // namespace kavreno
