#pragma once
// The activity log: a queue of lines that any thread may append to, flushed
// by one thread (the window's timer, or the headless runner's flush thread)
// into a log list and the day file. Lines come from the host itself
// (formatted host lines: "Start", "End", "Quit", the schema check's messages)
// and from the HTTP server's connection log (the hook keeps the first line of
// each received request and sent answer).

#include <deque>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/DateTime.h"
#include "base/LogTarget.h"
#include "base/ThreadSafety.h"
#include "host/LogFile.h"

namespace kavreno {

// Where flushed lines are shown: the window's list box, or the headless
// runner's in-memory list. Used only by the thread that flushes.
class TLogListSink {
 public:
  virtual ~TLogListSink() = default;
  virtual int Count() const = 0;
  virtual std::string Item(int index) const = 0;
  virtual void Add(const std::string& line) = 0;
  // Deletes the first line; a selection below it moves up with its line, a
  // selection of the first line itself is cleared.
  virtual void DeleteFirst() = 0;
  // Index of the selected line, -1 when none is selected.
  virtual int ItemIndex() const = 0;
  // Selects the last line and brings it into view.
  virtual void SelectLast() = 0;
  // Redrawing suspended and resumed around a batch.
  virtual void BeginUpdate() {}
  virtual void EndUpdate() {}
};

// A log list in memory, for the headless runner and for tests: it calls
// onAdd (when given) with every line added, e.g. to print it.
class TLogListMemory : public TLogListSink {
 public:
  explicit TLogListMemory(std::function<void(const std::string&)> onAdd = {});
  int Count() const override { return static_cast<int>(FItems.size()); }
  std::string Item(int index) const override { return FItems.at(static_cast<size_t>(index)); }
  void Add(const std::string& line) override;
  void DeleteFirst() override;
  int ItemIndex() const override { return FItemIndex; }
  void SelectLast() override { FItemIndex = Count() - 1; }
  // What the operator does by clicking a line (-1: no selection).
  void SetItemIndex(int index) { FItemIndex = index; }
  const std::deque<std::string>& Items() const { return FItems; }

 private:
  std::deque<std::string> FItems;
  int FItemIndex = -1;
  std::function<void(const std::string&)> FOnAdd;
};

// The headless runner's list: a TLogListMemory that prints its lines to out,
// one line each, and the lines of one flush all at once (one write and one
// flush of out) when the flush ends.
class TLogListPrinter : public TLogListMemory {
 public:
  explicit TLogListPrinter(std::ostream& out);
  void BeginUpdate() override { ++FUpdating; }
  void EndUpdate() override;

 private:
  void Print(const std::string& line);
  void Emit();

  std::ostream& FOut;
  std::string FPending;
  int FUpdating = 0;
};

// The formatted host line "%s:%s Stat %d/%.2d/%d %s: %s %s": the IP-address
// text trimmed, the port text unchanged, year, month (two digits), day, the
// time of day hh:nn:ss, the message, the server software text.
std::string FormatLogLine(std::string_view ipAddressText, std::string_view portText, TDateTime now,
                          std::string_view message, std::string_view serverSoftware);

// What the connection-log hook queues for one connection-log text ("" means
// nothing). A text holding "Internal Application Error" gives the text up to
// and including its last ":" followed by " Server or Connection Error";
// any other text gives its part before the first "<EOL>", trimmed, or ""
// when it holds no "<EOL>".
std::string ConnectionLogLine(std::string_view text);

// True when line is a sent line ("送信済み") whose beginning up to and
// including the kind word (peer address, port, kind word) occurs in listText.
bool IsSentDuplicate(std::string_view line, std::string_view listText);

// The queue and its flush. AddLog and the hook may be called from any thread;
// WriteLog, the line-context setters and ShowLog from the thread that owns the
// log (the window's, or the headless runner's) and from the flush thread.
class TActivityLog : public TLogTarget {
 public:
  using TClock = std::function<TDateTime()>;

  // listBoxLogSize: the settings value LogView; the list keeps at most that
  // many lines plus one (only the newest when it is 0 or less).
  explicit TActivityLog(int listBoxLogSize = 256, TClock clock = NowLocal);

  // The parts of a host line that belong to the server control: the IP-address
  // text (several addresses separated by line breaks), the port text and the
  // server software text.
  void SetLineContext(std::string ipAddressText, std::string portText, std::string serverSoftware);

  // Appends text to the queue.
  void AddLog(std::string text);
  // Appends a formatted host line for message (FormatLogLine with the current
  // line context and the clock's time).
  void WriteLog(const std::string& message) override;
  // The HTTP server's connection-log hook: queues ConnectionLogLine(text)
  // unless it is empty.
  void LogConnectionText(const std::string& text);

  // The flush: moves every queued line, in order, to logFile (when given, the
  // batch with one write) and list, skipping sent duplicates of what the list shows; before each
  // line is added, the first line of a full list is deleted; the list follows its end unless a line
  // above the last is selected. Holds the queue lock only to take the batch out, so appending
  // threads never wait for the list or the disk; lines appended meanwhile go to the next flush.
  void ShowLog(TLogListSink& list, TLogFile* logFile);

  int ListBoxLogSize() const { return FListBoxLogSize; }

 private:
  TMutex FStringsLogLock;
  std::vector<std::string> FStringsLog GUARDED_BY(FStringsLogLock);
  int FListBoxLogSize;
  TClock FClock;

  TMutex FContextLock;
  std::string FIPAddressText GUARDED_BY(FContextLock);
  std::string FPortText GUARDED_BY(FContextLock);
  std::string FServerSoftware GUARDED_BY(FContextLock);
};

}  // namespace kavreno
