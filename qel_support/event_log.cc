/*
 * Keeps one recorder for the whole process and passes events to it. An atomic flag lets callers
 * skip building an event while no recorder is installed, and the mutex guards the recorder and
 * keeps its calls one at a time.
 */
#include "qel_support/event_log.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace qel_support::event_log {
namespace {

// Runs of a replay emit from several threads at once: the recorder is
// called under a lock, and whether one listens is a flag read without it.
struct RecorderSlot {
  std::mutex mutex;
  Recorder recorder;
  std::atomic<bool> installed{false};
};

RecorderSlot& recorder_slot() {
  static RecorderSlot slot;
  return slot;
}

}  // namespace

void install_recorder(Recorder recorder) {
  auto& slot = recorder_slot();
  const std::lock_guard lock(slot.mutex);
  slot.recorder = std::move(recorder);
  // Stored under the lock that guards the recorder, so the two change together; an empty function,
  // as remove_recorder passes, clears the flag.
  slot.installed.store(static_cast<bool>(slot.recorder), std::memory_order_release);
}

void remove_recorder() { install_recorder(nullptr); }

bool enabled(Level) { return recorder_slot().installed.load(std::memory_order_acquire); }

void emit(Event event) {
  auto& slot = recorder_slot();
  const std::lock_guard lock(slot.mutex);
  // Checked again because the recorder may have gone since the caller read the flag. The mutex is
  // not recursive, so a recorder must not emit or install from inside its call.
  if (slot.recorder) slot.recorder(event);
}

Field field(std::string name, std::uint64_t value) {
  return Field{std::move(name), std::to_string(value)};
}

Field field(std::string name, std::int64_t value) {
  return Field{std::move(name), std::to_string(value)};
}

Field field(std::string name, std::string value) {
  return Field{std::move(name), std::move(value)};
}

Field bool_field(std::string name, bool value) {
  return Field{std::move(name), value ? "true" : "false"};
}

CapturingRecorder::CapturingRecorder() : events_(std::make_shared<std::vector<Event>>()) {
  install_recorder([events = events_](const Event& e) { events->push_back(e); });
}

CapturingRecorder::~CapturingRecorder() { remove_recorder(); }

}  // namespace qel_support::event_log
