#include "host/ActivityLog.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>

#include "host/HostText.h"

namespace kavreno {

namespace {

constexpr std::string_view kSentKind = "送信済み";

// The list's text as one string, items joined by line breaks.
std::string ListText(const TLogListSink& list) {
  std::string text;
  for (int i = 0, n = list.Count(); i < n; ++i) {
    if (i > 0) text += "\r\n";
    text += list.Item(i);
  }
  return text;
}

}  // namespace

// ---- TLogListMemory ----------------------------------------------------------

TLogListMemory::TLogListMemory(std::function<void(const std::string&)> onAdd)
    : FOnAdd(std::move(onAdd)) {}

void TLogListMemory::Add(const std::string& line) {
  FItems.push_back(line);
  if (FOnAdd) FOnAdd(line);
}

void TLogListMemory::DeleteFirst() {
  if (FItems.empty()) return;
  FItems.pop_front();
  if (FItemIndex >= 0) --FItemIndex;
}

// ---- TLogListPrinter ---------------------------------------------------------

TLogListPrinter::TLogListPrinter(std::ostream& out)
    : TLogListMemory([this](const std::string& line) { Print(line); }), FOut(out) {}

void TLogListPrinter::Print(const std::string& line) {
  FPending += line;
  FPending += '\n';
  if (FUpdating == 0) Emit();
}

void TLogListPrinter::EndUpdate() {
  if (FUpdating > 0 && --FUpdating == 0) Emit();
}

void TLogListPrinter::Emit() {
  if (FPending.empty()) return;
  FOut.write(FPending.data(), static_cast<std::streamsize>(FPending.size()));
  FOut.flush();
  FPending.clear();
}

// ---- line texts --------------------------------------------------------------

std::string FormatLogLine(std::string_view ipAddressText, std::string_view portText, TDateTime now,
                          std::string_view message, std::string_view serverSoftware) {
  TDateParts p = DecodeDateTime(now);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%d/%.2d/%d %.2d:%.2d:%.2d", p.year, p.month, p.day, p.hour,
                p.minute, p.second);
  std::string line(TrimText(ipAddressText));
  line += ':';
  line += portText;
  line += " Stat ";
  line += stamp;
  line += ": ";
  line += message;
  line += ' ';
  line += serverSoftware;
  return line;
}

std::string ConnectionLogLine(std::string_view text) {
  if (text.find("Internal Application Error") != std::string_view::npos) {
    size_t colon = text.rfind(':');
    std::string line(colon == std::string_view::npos ? std::string_view{}
                                                     : text.substr(0, colon + 1));
    line += " Server or Connection Error";
    return line;
  }
  size_t eol = text.find("<EOL>");
  if (eol == std::string_view::npos) return {};
  return std::string(TrimText(text.substr(0, eol)));
}

bool IsSentDuplicate(std::string_view line, std::string_view listText) {
  size_t kind = line.find(kSentKind);
  if (kind == std::string_view::npos) return false;
  // The beginning is at least the kind word long, so a skip table finds it
  // (or its absence) far faster than find's test at every position.
  // The beginning ends with the kind word, which occurs only a few times in
  // the list (once per sent line): each occurrence is checked for the peer
  // before it, which is far cheaper than looking for the whole beginning at
  // every position of the list.
  const std::string_view peer = line.substr(0, kind);
  for (size_t at = listText.find(kSentKind, peer.size()); at != std::string_view::npos;
       at = listText.find(kSentKind, at + 1))
    if (listText.substr(at - peer.size(), peer.size()) == peer) return true;
  return false;
}

// ---- TActivityLog ------------------------------------------------------------

TActivityLog::TActivityLog(int listBoxLogSize, TClock clock)
    : FListBoxLogSize(listBoxLogSize), FClock(std::move(clock)) {}

void TActivityLog::SetLineContext(std::string ipAddressText, std::string portText,
                                  std::string serverSoftware) {
  TMutexLock lock(FContextLock);
  FIPAddressText = std::move(ipAddressText);
  FPortText = std::move(portText);
  FServerSoftware = std::move(serverSoftware);
}

void TActivityLog::AddLog(std::string text) {
  TMutexLock lock(FStringsLogLock);
  FStringsLog.push_back(std::move(text));
}

void TActivityLog::WriteLog(const std::string& message) {
  std::string line;
  {
    TMutexLock lock(FContextLock);
    line = FormatLogLine(FIPAddressText, FPortText, FClock(), message, FServerSoftware);
  }
  AddLog(std::move(line));
}

void TActivityLog::LogConnectionText(const std::string& text) {
  std::string line = ConnectionLogLine(text);
  if (!line.empty()) AddLog(std::move(line));
}

void TActivityLog::ShowLog(TLogListSink& list, TLogFile* logFile) {
  // The queued lines are taken out under the lock and shown after it is
  // released, so connection threads appending meanwhile never wait for the
  // list or the disk; what they append goes to the next flush, in order.
  std::vector<std::string> lines;
  {
    TMutexLock lock(FStringsLogLock);
    if (FStringsLog.empty()) return;
    lines.swap(FStringsLog);
  }
  struct TUpdateScope {
    TLogListSink& list;
    explicit TUpdateScope(TLogListSink& l) : list(l) { list.BeginUpdate(); }
    ~TUpdateScope() { list.EndUpdate(); }
  } updating(list);
  // The list's joined text, built at the first sent line of the batch and
  // then kept equal to ListText(list) as lines come and go: joining the
  // whole list again for every sent line made a flush cost the list's size
  // times the batch's.
  // The first line's removal moves the start of the text on instead of
  // moving the rest of it (tens of KiB for every line shown); the text is
  // compacted once its dropped part outgrows what is left.
  std::optional<std::string> listText;
  size_t listStart = 0;
  // The day file gets the batch's lines (sent duplicates left out) with one
  // write once the list has them.
  std::vector<std::string_view> fileLines;
  for (const std::string& line : lines) {
    if (line.find(kSentKind) != std::string::npos) {
      if (!listText) listText = ListText(list);
      if (IsSentDuplicate(line, std::string_view(*listText).substr(listStart))) continue;
    }
    if (logFile) fileLines.push_back(line);
    int selected = list.ItemIndex();
    bool followsEnd = selected < 0 || selected == list.Count() - 1;
    // The bound is checked before the append: the list keeps at most
    // FListBoxLogSize + 1 lines.
    if (list.Count() > 0 && list.Count() > FListBoxLogSize) {
      if (listText) {
        listStart = list.Count() > 1 ? listStart + list.Item(0).size() + 2 : listText->size();
        if (listStart > listText->size() - listStart) {
          listText->erase(0, listStart);
          listStart = 0;
        }
      }
      list.DeleteFirst();
    }
    const bool wasEmpty = list.Count() == 0;
    list.Add(line);
    if (listText) {
      if (!wasEmpty) *listText += "\r\n";
      *listText += list.Item(list.Count() - 1);
    }
    if (followsEnd) list.SelectLast();
  }
  if (logFile) logFile->AppendLines(fileLines);
}

}  // namespace kavreno
