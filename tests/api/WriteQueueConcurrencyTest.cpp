// The process's write queue: turns in order of arrival, and a flood of big
// batch writers against the server as the product runs it (writers queued,
// big writes holding a share of the web modules), over HTTP with reads going
// on beside it.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/SQLite.h"
#include "store/WriteQueue.h"
#include "support/ApiServer.h"
#include "support/HttpClient.h"
#include "web/WebAPI.h"

namespace kavreno {
namespace {

using namespace std::chrono_literals;

// Writers that arrive one after another while the turn is taken get it in
// the order they arrived, each after the one before has left.
TEST(WriteQueueConcurrencyTest, TurnsGoInOrderOfArrival) {
  TWriteQueue queue;
  constexpr size_t kWriters = 12;
  std::mutex mutex;
  std::vector<size_t> order;
  std::atomic<int> inside{0}, mostInside{0};
  queue.Enter();
  std::vector<std::thread> writers;
  for (size_t w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      TWriteQueue::TTurn turn(&queue);
      const int now = ++inside;
      if (now > mostInside) mostInside = now;
      {
        std::lock_guard lock(mutex);
        order.push_back(w);
      }
      std::this_thread::sleep_for(1ms);
      --inside;
    });
    // The next one comes only once this one waits.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (queue.Waiting() < w + 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    EXPECT_EQ(w + 1, queue.Waiting());
  }
  queue.Leave();
  for (std::thread& t : writers) t.join();

  std::vector<size_t> arrival(kWriters);
  for (size_t w = 0; w < kWriters; ++w) arrival[w] = w;
  EXPECT_EQ(arrival, order);
  EXPECT_EQ(1, mostInside.load());
  EXPECT_EQ(0u, queue.Waiting());
}

// A whereabouts batch of that many rows (the texts are unique), each row
// naming its batch in optGroup so that a batch stored in part would show.
std::string Batch(int batch, int rows) {
  const std::string name = std::to_string(batch);
  std::string body = R"({"whereabouts":[)";
  for (int r = 0; r < rows; ++r) {
    if (r) body += ',';
    body += R"({"whereabouts":")" + name + "/" + std::to_string(r) + R"(","optGroup":"flood )" +
            name + R"("})";
  }
  return body + "]}";
}

// More big writers than there are web modules, each posting its batches one
// after another, while two readers read a listing and a static file: every
// read answers 200; each write is stored whole (201) or turned away at once
// with a hint to retry (503), and only a few are under way at once.
TEST(WriteQueueConcurrencyTest, BigBatchWritersLeaveModulesForReads) {
  const auto queue = std::make_shared<TWriteQueue>();
  test::ApiServer server(5000,
                         [&](TWebContext& context) { context.storeOptions.writeQueue = queue; });
  server.WritePublicFile("index.html", "<p>here</p>");
  constexpr int kWriters = 40, kEach = 2, kRows = 2000;

  std::atomic<bool> writing{true};
  std::atomic<size_t> mostBigWrites{0};
  std::vector<int> reads;
  std::thread readers([&] {
    // Reads go on until the writers are done, and a few more after.
    for (int after = 0; after < 3; writing ? after : ++after) {
      reads.push_back(test::Request(server.Port(), "GET", "/v0/users",
                                    {{"Accept", "application/json"}}, {}, 30s)
                          .status);
      reads.push_back(test::Request(server.Port(), "GET", "/index.html", {}, {}, 30s).status);
      size_t big = queue->BigWrites();
      if (big > mostBigWrites) mostBigWrites = big;
    }
  });

  std::barrier start(kWriters);
  std::vector<std::vector<test::HttpResponse>> answers(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i)
        answers[static_cast<size_t>(w)].push_back(test::Request(
            server.Port(), "POST", "/v0/whereabouts", {{"Content-Type", "application/json"}},
            Batch(w * kEach + i, kRows), 60s));
    });
  for (std::thread& t : writers) t.join();
  writing = false;
  readers.join();

  EXPECT_FALSE(reads.empty());
  EXPECT_EQ(std::vector<int>(reads.size(), 200), reads);
  EXPECT_LE(mostBigWrites.load(), queue->Limits().maxBigWrites);

  int stored = 0;
  for (const auto& writer : answers)
    for (const test::HttpResponse& r : writer) {
      if (r.status == 201) {
        ++stored;
        continue;
      }
      EXPECT_EQ(503, r.status);
      EXPECT_EQ("1", r.Header("Retry-After"));
    }
  EXPECT_GE(stored, 1);
  // Every stored batch is whole: its rows all there, no row of a refused one.
  const std::vector<std::string> counts = server.StoredRows(
      "SELECT count(*) FROM Whereabouts WHERE optGroup LIKE 'flood %' GROUP BY optGroup");
  EXPECT_EQ(static_cast<size_t>(stored), counts.size());
  for (const std::string& count : counts) EXPECT_EQ(std::to_string(kRows), count);
}

}  // namespace
}  // namespace kavreno
