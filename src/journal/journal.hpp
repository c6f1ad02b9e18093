#pragma once
// The program's event log: entries in memory, in the day's log file and
// offered to subscribers, each text cleaned of secrets first.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/queue.hpp"
#include "base/timeutil.hpp"

namespace journal {

// Levels. (Named with a k: Windows headers define ERROR as a macro.)
inline constexpr const char* kDebug = "DEBUG";
inline constexpr const char* kInfo = "INFO";
inline constexpr const char* kWarn = "WARN";
inline constexpr const char* kError = "ERROR";

inline constexpr int kAppMax = 20000;
inline constexpr int kCleanupMax = 100;

struct Entry {
  base::Time Time;
  std::string Level;
  std::string Source;
  std::string Text;

  // "2006-01-02 15:04:05.000 [INFO ] [APP] text"
  std::string String() const;
};
void jsonFields(base::json::IO& io, Entry& e);

using EntryQueue = base::Queue<Entry>;

class Journal {
 public:
  using Clock = std::function<base::Time()>;
  explicit Journal(int max = kAppMax, Clock now = &base::Time::Now);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // With arguments the text is the format applied to them; without, the
  // format is the text unchanged.
  template <class... A>
  void Add(std::string_view level, std::string_view source, std::string_view format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      addText(level, source, std::string(format));
    } else {
      addText(level, source, base::Sprintf(format, args...));
    }
  }

  void AddSecret(std::string_view value);

  // A new queue with room for capacity entries and the operation that removes
  // and closes it (safe to call twice or after Close).
  std::pair<std::shared_ptr<EntryQueue>, std::function<void()>> Subscribe(size_t capacity);

  std::vector<Entry> Entries() const;
  // Every entry in text form followed by CR LF.
  std::string Text() const;

  base::Result<void> OpenFile(const std::string& path);
  base::Result<void> Close();

  // The text as it would be stored (registered secrets and patterns removed).
  std::string Redact(std::string_view text) const;

 private:
  void addText(std::string_view level, std::string_view source, std::string text);
  std::string redactLocked(std::string_view text) const;

  mutable std::mutex mu_;
  std::deque<Entry> entries_;  // pops from the front release memory in blocks
  size_t max_;
  std::vector<std::string> secrets_;
  std::map<uint64_t, std::shared_ptr<EntryQueue>> subs_;
  uint64_t nextSub_ = 0;
  std::unique_ptr<base::AppendFile> file_;
  Clock now_;
};

// The three pattern rules alone (no registered secrets).
std::string RedactPatterns(std::string_view text);

}  // namespace journal
