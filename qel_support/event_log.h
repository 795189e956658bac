#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel_support::event_log {

enum class Level { Info, Debug };

// A named field of an event; values are already rendered as text (numbers in
// decimal, structured values in their debug form).
struct Field {
  std::string name;
  std::string value;

  friend bool operator==(const Field&, const Field&) = default;
};

struct Event {
  std::string target;
  Level level;
  std::string message;
  std::vector<Field> fields;

  friend bool operator==(const Event&, const Event&) = default;
};

using Recorder = std::function<void(const Event&)>;

// The only global state of the libraries: empty unless a test installs a
// recorder, so that emitting is a single branch and fields are never built.
// Safe to emit from several threads; the recorder is called under a lock,
// one event at a time.
void install_recorder(Recorder recorder);
void remove_recorder();

// True when a recorder is installed that takes events of this level.
bool enabled(Level level);

void emit(Event event);

Field field(std::string name, std::uint64_t value);
Field field(std::string name, std::int64_t value);
Field field(std::string name, std::string value);
// "true" or "false"; named apart so that a text literal never becomes a bool.
Field bool_field(std::string name, bool value);

// Builds and emits the event only when a recorder listens: the field
// builder runs lazily.
template <typename BuildFields>
void log(Level level, std::string_view target, std::string_view message,
         BuildFields&& build_fields) {
  if (!enabled(level)) return;
  emit(Event{std::string(target), level, std::string(message),
             std::forward<BuildFields>(build_fields)()});
}

inline void log(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  emit(Event{std::string(target), level, std::string(message), {}});
}

// Installs a recorder that keeps every event for the life of the object;
// for tests.
class CapturingRecorder {
 public:
  CapturingRecorder();
  ~CapturingRecorder();
  CapturingRecorder(const CapturingRecorder&) = delete;
  CapturingRecorder& operator=(const CapturingRecorder&) = delete;

  const std::vector<Event>& events() const { return *events_; }
  void clear() { events_->clear(); }

 private:
  std::shared_ptr<std::vector<Event>> events_;
};

}  // namespace qel_support::event_log
